// The request log: one JSON object per line for every request received,
// with secrets hidden and card numbers masked.
#ifndef SIM_PAYMENT_SERVER_REQLOG_HPP
#define SIM_PAYMENT_SERVER_REQLOG_HPP

#include "rules.hpp"

#include <cstdio>
#include <string>

namespace sim {

// The value as it may be logged: credentials and track, PIN and chip data
// hidden, account numbers and any run of 13 to 19 digits masked.
std::string mask_value(const std::string &key, const std::string &value);

class RequestLog {
  public:
    ~RequestLog();
    bool open(const std::string &path, std::string *error);
    // One line; fields as the top README.md describes.
    void request(uint64_t conn, const std::string &peer, const std::string &id, const Pairs &req,
                 const Answer &answer, const std::string &subject = "");
    // subject: of the client certificate, logged as "client_subject" when not empty.
    void event(uint64_t conn, const std::string &peer, const char *what, const std::string &detail,
               const std::string &subject = "");

  private:
    void write(const std::string &line);
    FILE *f_ = nullptr;
    uint64_t seq_ = 0;
};

} // namespace sim

#endif
