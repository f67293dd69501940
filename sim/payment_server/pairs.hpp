// Key/value pairs of requests and answers, in their order.
#ifndef SIM_PAYMENT_SERVER_PAIRS_HPP
#define SIM_PAYMENT_SERVER_PAIRS_HPP

#include <cctype>
#include <string>
#include <utility>
#include <vector>

namespace sim {

using Pairs = std::vector<std::pair<std::string, std::string>>;

const std::string *find(const Pairs &p, const std::string &key);

// The value of key, or "" when it is absent.
inline std::string get(const Pairs &p, const std::string &key) {
    const std::string *v = find(p, key);
    return v != nullptr ? *v : std::string();
}

inline std::string lower(std::string s) {
    for (char &c : s) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return s;
}
void set(Pairs &p, const std::string &key, const std::string &value);
void erase(Pairs &p, const std::string &key);

} // namespace sim

#endif
