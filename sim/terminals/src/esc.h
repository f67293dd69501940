// The simulated receipt printers of the three families (epson_esc,
// star_line, seiko) on the raw codec: each read is one message, and the
// printer parses the command stream across reads.  It answers the identity
// queries, the real-time status requests from its state (paper, cover, jam,
// the error kinds, offline), Star status blocks (also sent unasked after a
// reset until they are disabled), the cash drawer pulse, the Star reader's
// commands, and keeps a transcript of what it printed.
#ifndef TERMSIM_ESC_H
#define TERMSIM_ESC_H

#include "termsim.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace termsim::esc {

enum class Family { EPSON, STAR, SEIKO };

struct Reader {
    bool connected = false;
    std::deque<std::string> barcodes; // handed out one per "get barcode", in order
    int64_t empty_polls = 0;          // "get barcode" answered empty this many times first
};

struct Profile {
    Family family = Family::EPSON;
    std::string model;    // GS I C answer
    std::string firmware; // GS I A answer; a Star printer's model is in it
    std::string maker;    // GS I B answer
    std::string serial;   // GS I D answer
    // "ok", "low", "out", or "out_after_print" (out once a print was fed).
    std::string paper = "ok";
    bool cover = false; // the cover is open
    bool jam = false;
    // Error kinds: "unrecoverable", "recoverable", "fixing", "general"
    // (Epson), "voltage", "hardware", "head_temperature", "cutter" (Seiko),
    // "head_temperature", "unrecoverable", "thermistor", "voltage" (Star);
    // "offline" for every family.
    std::set<std::string> errors;
    // "closed" (opens on the pulse), "open", or "stuck" (never opens).
    std::string drawer = "closed";
    Reader reader;
    bool silent = false;     // answers nothing
    bool auto_status = true; // Star: status blocks come unasked until disabled
    // Tests: runs once a print was fed (the paper, cover or drawer may
    // change then), before any later command is answered.
    std::function<void(Profile &)> on_printed;

    static Profile epson();
    static Profile star();
    static Profile seiko();
};

// One print: the text, and the feed and cut commands after it.
struct Print {
    std::string text;
    std::string trailer;
};

class Printer : public Handler {
  public:
    explicit Printer(Profile p);
    const char *codec() const override { return "raw"; }
    bool configure(Q_json_t *profile, ProfileReader &r) override;
    const Faults *on_message(Session &s, const Msg &m) override;
    std::string state() override;

    void edit(const std::function<void(Profile &)> &fn);
    // The next answer to command (by name, as commands() gives them) is
    // bytes, sent with the faults f.
    void reply_to(const std::string &command, const std::string &bytes, const Faults &f = {});
    // The commands received, by name ("DLE EOT 1", "GS r 3", "ESC ACK SOH",
    // "BEL", ...), in order.
    std::vector<std::string> commands();
    size_t count(const std::string &command);
    std::vector<Print> prints();
    bool drawer_open();

  private:
    // Acts on one whole command; last is its last byte.
    void command(Session &s, const std::string &cmd, uint8_t last);
    void reply(Session &s, const std::string &cmd, const std::string &bytes);
    void flush_text();
    uint8_t epson_status(uint8_t n) const;
    uint8_t seiko_status(uint8_t n) const;
    std::string star_block() const;
    bool paper_out() const;
    bool has(const char *error) const { return p_.errors.count(error) != 0; }

    std::mutex m_;
    Profile p_;
    std::string pending_; // bytes of a command not yet whole
    bool drawer_open_ = false;
    bool printed_ = false; // a print was fed (paper "out_after_print")
    std::vector<std::string> commands_;
    std::vector<Print> prints_;
    Print current_;
    bool in_trailer_ = false;
    std::map<std::string, std::pair<std::string, Faults>> overrides_;
};

} // namespace termsim::esc

#endif
