// How the simulated payment server answers: built-in answers per action,
// overridden by the rules of a scenario file.
#ifndef SIM_PAYMENT_SERVER_RULES_HPP
#define SIM_PAYMENT_SERVER_RULES_HPP

#include "merchant.hpp"
#include "pairs.hpp"
#include "standin.hpp"

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace sim {

class LogBuffers;

struct Answer {
    enum Kind {
        PAIRS,
        TABLE,
        NO_ANSWER,
        DROP,
        ANSWER_DROP
    }; // ANSWER_DROP: the pairs, then the connection closed
    Kind kind = PAIRS;
    Pairs pairs;
    std::string table;
    uint64_t delay_ms = 0;
    std::string rule;                   // what decided it, for the request log
    std::vector<std::string> decrypted; // request keys that came encrypted: the log never shows them in clear
    std::string key; // the action with its sub-actions ("admin/merchinfo/cardparams"), for log and counters
};

struct Rule {
    std::string action; // "" or "*": any action; compared without regard to case
    Pairs match;        // every key must be present with that value ("*": any value)
    uint64_t delay_ms = 0;
    Answer::Kind kind = Answer::PAIRS;
    bool has_table = false;
    std::string table;
    bool replace = false; // the answer pairs replace the built-in answer instead of going over it
    Pairs answer_pairs;   // set over the built-in answer ("${key}" takes a request value)
    std::vector<std::string> answer_remove; // keys given as null: removed from the answer
    size_t times = 0;                       // 0: always; n: only the first n matches
    size_t used = 0;
    size_t after = 0; // the first n matches are passed over
    size_t seen = 0;
    std::string name;
};

class Rules {
  public:
    // Reads a scenario file; false with a message.
    bool load(const std::string &path, std::string *error);

    // The answer to one request.  Decrypted fields of a stored upload are
    // added to the request (the log masks them).
    Answer answer(Pairs &request);

    // --state: keeps the standin key pair and the accepted uploads.
    bool open_state(const std::string &path, std::string *error) { return standin_.open(path, error); }
    // Once the scenario and the state are read: makes the standin pairs
    // still to be made (Standin::prepare_keys).
    void prepare_keys();
    // RSA private keys (a PEM file) taken, in order, before any is made.
    bool add_key_pool(const std::string &path, std::string *error) { return standin_.add_pool(path, error); }
    // Where setlogging starts and takes the log buffers (none: it only
    // answers success).
    void set_log_buffers(LogBuffers *buffers) { buffers_ = buffers; }
    // --counters: rewritten after each request.
    void set_counters(const std::string &path) { counters_path_ = path; }

    // What happens to the n-th accepted connection (from 1).
    bool refuse(uint64_t n) const { return n <= refuse_; }
    bool stall(uint64_t n) const { return n > refuse_ && n - refuse_ <= stall_; }

  private:
    bool credentials_ok(const Pairs &request) const;

    bool check_credentials_ = false;
    std::map<std::string, std::string> users_;   // username -> password
    std::map<std::string, std::string> apikeys_; // id -> secret
    uint64_t refuse_ = 0;
    uint64_t stall_ = 0;
    std::vector<Rule> rules_;
    std::map<std::string, Merchant> merchants_; // by user name or API key id
    Answer decide(Pairs &request, uint64_t ttid);
    void count(const std::string &key);

    Standin standin_;
    LogBuffers *buffers_ = nullptr;
    std::string counters_path_;
    std::map<std::string, uint64_t> counters_;
};

// The key of a request: its action, then its sub-action and the sub-action's own sub-action.
std::string request_key(const Pairs &request);

// The built-in answer to a request (no scenario).  ttid is the number the
// server gives the transaction.
Answer builtin_answer(const Pairs &request, uint64_t ttid, Standin *standin = nullptr,
                      const Merchant *merchant = nullptr, LogBuffers *buffers = nullptr);

} // namespace sim

#endif
