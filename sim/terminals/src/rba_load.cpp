// What the simulated RBA terminal does with a payment load: configuration
// keys as the host writes them, MACs over the host's data, the E2E key
// files that carry their key identifiers, and EMV configuration files that
// must be well-formed XML to be taken.
#include "rba.h"

#include "terminal_mac.h"

#include <corlane/xml.h>

#include <cstdio>

namespace termsim::rba {

namespace {

std::string number_text(const std::string &n) {
    size_t i = 0;
    while (i + 1 < n.size() && n[i] == '0') {
        ++i;
    }
    return n.substr(i);
}

bool ends_with_nocase(const std::string &s, const std::string &suffix) {
    if (s.size() < suffix.size()) {
        return false;
    }
    for (size_t i = 0; i < suffix.size(); ++i) {
        char a = s[s.size() - suffix.size() + i], b = suffix[i];
        if (a >= 'a' && a <= 'z') {
            a = static_cast<char>(a - 'a' + 'A');
        }
        if (a != b) {
            return false;
        }
    }
    return true;
}

} // namespace

Profile Profile::upp() {
    Profile p;
    p.app = "UPP";
    p.model = "L5000";
    p.version = "6.6.0";
    p.kernel = "906";
    p.encryption = "19";
    p.max_block = 8000;
    p.video = true;
    p.config["14.4"] = "apikey-0001";
    p.config["14.5"] = "";
    p.config["14.6"] = "s3cr3t-api-key";
    return p;
}

Profile Profile::upp_card(char entry) {
    Profile p = upp();
    p.card.entry = entry;
    if (entry == 'S') {
        p.card.continue_steps = "HNP";
        // The track 2 equivalent the host types a chip card by.
        p.card.set02.push_back("T57:11:h4761739001010010D25122010000000000");
        // One stroke of forty moves, as the pad records it: a marker, then
        // 9-bit moves of three characters each.
        auto move = [](int dx, int dy) {
            dx &= 0x1FF;
            dy &= 0x1FF;
            return std::string{static_cast<char>(0x20 + ((dx >> 3) & 0x3F)),
                               static_cast<char>(0x20 + ((dy >> 3) & 0x3F)),
                               static_cast<char>(0x20 + (((dx & 7) << 3) | (dy & 7)))};
        };
        std::string vectors = "`" + move(100, 300);
        for (int i = 0; i < 40; ++i) {
            vectors += move(i % 2 == 0 ? 7 : 5, i % 3 == 0 ? 0x1FC : 6);
        }
        set_signature(p, vectors, 4096);
    }
    return p;
}

std::string config_key(const std::string &group, const std::string &index) {
    return number_text(group) + "." + number_text(index);
}

std::vector<std::string> mac_answer(Profile &p, const Message &m) {
    std::string id = m.id + ".";
    if (p.mac_status != '0') {
        return {id + p.mac_status};
    }
    std::string b = m.body();
    // "0", then '1' and the key identifier or '2' and 24 zeros (DUKPT), then
    // the data.
    if (b.size() < 2 || b[0] != '0') {
        return {id + "9"};
    }
    std::string out = id + "0" + simmac::terminal_mac(b.substr(1));
    if (b[1] == '2') {
        char ksn[32];
        std::snprintf(ksn, sizeof ksn, "FFFF9876543210E%05X", p.ksn_counter++ & 0xFFFFFu);
        out += std::string(":") + ksn;
    }
    return {out};
}

char file_stored(Profile &p, const std::string &name, const std::string &data) {
    if (ends_with_nocase(name, ".XML")) {
        Q_xml_doc_t *doc = Q_xml_read(data.data(), data.size(), 0, nullptr, 0);
        if (doc == nullptr) {
            return '3';
        }
        Q_xml_doc_destroy(doc);
        return 0;
    }
    const char *key = ends_with_nocase(name, "SECURITY.PGZ") ? "91.15"
                      : ends_with_nocase(name, "SECBIN.PGZ") ? "92.2"
                                                             : nullptr;
    if (key != nullptr) {
        p.config[key] = data.substr(0, data.find('\n'));
    }
    return 0;
}

} // namespace termsim::rba
