// Key/value pairs of requests and answers, in their order.
#ifndef SIM_PAYMENT_SERVER_PAIRS_HPP
#define SIM_PAYMENT_SERVER_PAIRS_HPP

#include <string>
#include <utility>
#include <vector>

namespace sim {

using Pairs = std::vector<std::pair<std::string, std::string>>;

const std::string *find(const Pairs &p, const std::string &key);
void set(Pairs &p, const std::string &key, const std::string &value);
void erase(Pairs &p, const std::string &key);

} // namespace sim

#endif
