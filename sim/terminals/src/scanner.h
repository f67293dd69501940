// The simulated barcode scanners (generic_barcode, inateck) on the raw
// codec.  A scanner only sends: once the host's link is up it plays its
// scans, each a text with its line ends, at a time after the link came up,
// in the pieces the profile names (a Bluetooth LE notification carries a
// few bytes), once or again and again.  What the host sends is kept and
// never answered.
#ifndef TERMSIM_SCANNER_H
#define TERMSIM_SCANNER_H

#include "termsim.h"

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace termsim::scanner {

struct Scan {
    int64_t after_ms = 500;              // after the link came up
    std::string text = "0123456789\r\n"; // the bytes sent, line ends and all
    std::vector<size_t> chunks;          // piece sizes in order; the rest in one piece
    int64_t pause_ms = 0;                // between pieces
    // Non-zero: sent again this long after each time, for as long as the
    // link lasts (the scans after it never come), as a clerk scans again
    // until the point of sale takes the barcode.
    int64_t repeat_ms = 0;
};

struct Profile {
    std::vector<Scan> scans{Scan{}};
};

class Scanner : public Handler {
  public:
    explicit Scanner(Profile p = {});
    const char *codec() const override { return "raw"; }
    bool configure(Q_json_t *profile, ProfileReader &r) override;
    void start(Session &s) override;
    const Faults *on_message(Session &s, const Msg &m) override;
    void on_timer(Session &s) override;
    std::string state() override;

    void edit(const std::function<void(Profile &)> &fn);
    // The pieces sent so far on every link, in order.
    std::vector<std::string> sent();
    // What the host wrote.
    std::string received();

  private:
    // Sends what is due and sets the timer for the next piece.
    void play(Session &s);

    std::mutex m_;
    Profile p_;
    int64_t link_up_ = 0;
    size_t scan_ = 0;  // the scan being sent
    size_t off_ = 0;   // its bytes sent so far
    size_t piece_ = 0; // its pieces sent so far
    int64_t next_due_ = 0;
    std::vector<std::string> sent_;
    std::string received_;
};

} // namespace termsim::scanner

#endif
