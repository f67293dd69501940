// The behaviour modules by the program's --type, and the echo terminal: it
// answers every message with its payload, keeps the count of messages and
// the last one, and reboots on a message its profile names.
#include "cros.h"
#include "epe.h"
#include "esc.h"
#include "neo.h"
#include "nga.h"
#include "pax.h"
#include "rba.h"
#include "scanner.h"
#include "tcpx.h"
#include "termsim.h"
#include "xpi.h"

#include <mutex>

namespace termsim {

namespace {

class Echo : public Handler {
  public:
    // {"reboot": "text" | "reboot_hex": "bytes", "reboot_ms": N}
    bool configure(Q_json_t *o, ProfileReader &r) override {
        std::string hex;
        int64_t ms = reboot_ms_;
        if (!r.only(o, "profile", {"reboot", "reboot_hex", "reboot_ms"}) ||
            !r.str(o, "reboot", "profile", reboot_) || !r.str(o, "reboot_hex", "profile", hex) ||
            !r.integer(o, "reboot_ms", "profile", ms)) {
            return false;
        }
        if (!hex.empty() && (!reboot_.empty() || !from_hex(hex, reboot_))) {
            return r.fail("profile.reboot_hex", reboot_.empty() ? "not hex bytes" : "beside \"reboot\"");
        }
        reboot_ms_ = ms;
        return true;
    }

    const Faults *on_message(Session &s, const Msg &m) override {
        static const Faults none = [] {
            Faults f;
            f.drop = true;
            return f;
        }();
        std::lock_guard<std::mutex> lk(m_);
        ++messages_;
        last_ = m.payload;
        if (reboot_.empty() || m.payload != reboot_) {
            s.send(m.payload, Faults{});
            return nullptr;
        }
        // Acknowledged, then the link drops and the terminal is away.
        if (s.codec().acknowledges()) {
            s.send_raw(s.codec().ack(true), Faults{}, "ack");
        }
        s.hang_up(0);
        away(reboot_ms_);
        return &none;
    }

    std::string state() override {
        std::lock_guard<std::mutex> lk(m_);
        return "{\"messages\": " + std::to_string(messages_) + ", \"last\": \"" + to_hex(last_) + "\"}";
    }

  private:
    std::mutex m_;
    std::string reboot_;
    int64_t reboot_ms_ = 1000;
    uint64_t messages_ = 0;
    std::string last_;
};

} // namespace

std::unique_ptr<Handler> make_behaviour(const std::string &name) {
    if (name == "echo") {
        return std::make_unique<Echo>();
    }
    if (name == "rba") {
        return std::make_unique<rba::Terminal>(rba::sale_profile());
    }
    if (name == "cros") {
        return std::make_unique<cros::Reader>();
    }
    if (name == "upp") {
        // The RBA terminal's customer: once a profile's cards are spent,
        // the same chip card comes to every card request.
        rba::Profile p = rba::Profile::upp();
        p.card = rba::sale_profile().card;
        return std::make_unique<rba::Terminal>(std::move(p));
    }
    // UPP terminals with a card waiting: a chip card whose kernel asks for
    // the PIN and leaves a signature, or a tap.
    if (name == "upp-chip") {
        return std::make_unique<rba::Terminal>(rba::Profile::upp_card('S'));
    }
    if (name == "upp-tap") {
        return std::make_unique<rba::Terminal>(rba::Profile::upp_card('E'));
    }
    if (name == "neo") {
        return std::make_unique<neo::Reader>();
    }
    if (name == "tcpx") {
        return std::make_unique<tcpx::Terminal>();
    }
    if (name == "pax") {
        return std::make_unique<pax::Terminal>();
    }
    if (name == "epe") {
        return std::make_unique<epe::Terminal>();
    }
    if (name == "spectrum_pro") {
        return std::make_unique<nga::Reader>(nga::Profile::spectrum_pro());
    }
    if (name == "augusta") {
        return std::make_unique<nga::Reader>(nga::Profile::augusta());
    }
    if (name == "xpi") {
        return std::make_unique<xpi::Terminal>();
    }
    if (name == "epson_esc") {
        return std::make_unique<esc::Printer>(esc::Profile::epson());
    }
    if (name == "star_line") {
        return std::make_unique<esc::Printer>(esc::Profile::star());
    }
    if (name == "seiko") {
        return std::make_unique<esc::Printer>(esc::Profile::seiko());
    }
    if (name == "generic_barcode" || name == "inateck") {
        return std::make_unique<scanner::Scanner>();
    }
    return nullptr;
}

} // namespace termsim
