// The simulated RBA terminal's customer: what it keys at a PIN pad, in an
// alpha entry, on a button form or a list, and the signature it leaves.
// Answers are canned per message id; with none left the PIN pad still
// answers (a fixed block and the next key serial number) and the other
// prompts wait for a customer who never comes.
#include "rba.h"

#include <cstdio>

namespace termsim::rba {

namespace {

// The next canned answer of id; false when none is left.
bool canned(Profile &p, const std::string &id, std::string &body) {
    auto it = p.prompts.find(id);
    if (it == p.prompts.end() || it->second.empty()) {
        return false;
    }
    body = it->second.front();
    it->second.erase(it->second.begin());
    return true;
}

std::string pin_answer(Profile &p, const Message &m) {
    std::string body = m.body();
    std::string out = "0" + std::string("1234567890ABCDEF");
    if (!body.empty() && body[0] == 'D') {
        char ksn[32];
        std::snprintf(ksn, sizeof ksn, "FFFF9876543210E%05X", p.ksn_counter++ & 0xFFFFFu);
        out += ksn;
    }
    return out;
}

} // namespace

bool prompt_answer(Profile &p, const Message &m, std::vector<std::string> &out) {
    static const char *const ids[] = {"20", "24", "27", "31", "35"};
    std::string body;
    // Signature block reads may have canned answers of their own; a block
    // the terminal does not hold answers status 6.
    if (m.id == "29" && m.body().compare(0, 7, "1000070") == 0) {
        if (canned(p, "29", body)) {
            for (const std::string &r : split(body, '\n')) {
                out.push_back("29." + r);
            }
            return true;
        }
        if (p.variables.count(m.body().substr(2, 6)) == 0) {
            out.push_back("29.6");
            return true;
        }
        return false;
    }
    bool ours = false;
    for (const char *id : ids) {
        ours = ours || m.id == id;
    }
    // A plain message display is only acknowledged.
    if (!ours || (m.id == "24" && m.body().compare(0, 7, "MSG.K3Z") == 0)) {
        return false;
    }
    // The approval clips are forms with a time-out: the terminal answers
    // when the clip has played.
    if (m.id == "24" && m.body().compare(0, 6, "VQAPPR") == 0) {
        out.push_back("24.0");
        return true;
    }
    if (!canned(p, m.id, body)) {
        if (m.id == "31") {
            out.push_back("31." + pin_answer(p, m));
        } else if (m.id == "20") {
            out.push_back("20.0");
        }
        return true;
    }
    if (!body.empty()) {
        out.push_back(m.id + "." + body);
    }
    return true;
}

void set_signature(Profile &p, const std::string &vectors, size_t block) {
    size_t n = 0;
    for (size_t at = 0; at < vectors.size() && block > 0; at += block, ++n) {
        char var[8];
        std::snprintf(var, sizeof var, "%06zu", 700 + n);
        p.variables[var] = vectors.substr(at, block);
    }
    p.variables["000712"] = std::to_string(n);
}

} // namespace termsim::rba
