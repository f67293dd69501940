// The request log: one JSON object per line for every request received,
// with secrets hidden and card numbers masked.
#ifndef SIM_PAYMENT_SERVER_REQLOG_HPP
#define SIM_PAYMENT_SERVER_REQLOG_HPP

#include "rules.hpp"

#include <cstdio>
#include <deque>
#include <map>
#include <string>

namespace sim {

// The value as it may be logged: credentials and track, PIN and chip data
// hidden, account numbers and any run of 13 to 19 digits masked.
std::string mask_value(const std::string &key, const std::string &value);

// Log buffers started by the setlogging request, one per user: each gets
// every log line written after it started, up to its size in bytes (when
// full, the oldest lines make room), until the user takes it.
class LogBuffers {
  public:
    // False when the user has one already.
    bool start(const std::string &user, size_t max_bytes);
    // The user's lines (each ended by a line feed) into *text, and the buffer
    // ends; false when the user has none.
    bool take(const std::string &user, std::string *text);
    bool empty() const { return bufs_.empty(); }
    void add(const std::string &line);

  private:
    struct Buf {
        size_t max_bytes = 0;
        size_t bytes = 0;
        std::deque<std::string> lines;
    };
    std::map<std::string, Buf> bufs_;
};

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

    LogBuffers &buffers() { return buffers_; }

  private:
    bool wanted() const { return f_ != nullptr || !buffers_.empty(); }
    void write(const std::string &line);
    FILE *f_ = nullptr;
    LogBuffers buffers_;
    uint64_t seq_ = 0;
};

} // namespace sim

#endif
