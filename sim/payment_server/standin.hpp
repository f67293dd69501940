// The merchant's standin key pair and the memory of stored uploads already
// accepted, optionally kept in a state file across restarts.
#ifndef SIM_PAYMENT_SERVER_STANDIN_HPP
#define SIM_PAYMENT_SERVER_STANDIN_HPP

#include <cstdint>
#include <deque>
#include <map>
#include <set>
#include <string>

namespace sim {

class Standin {
  public:
    ~Standin();
    // Reads the state file when it exists (a missing file is an empty state).
    bool open(const std::string &path, std::string *error);
    // The public key (PEM, SubjectPublicKeyInfo) and its id; the pair is made on first use.
    bool public_key(std::string *pem, std::string *id);
    // A key pair given by a scenario (PEM private key): its public PEM and id; false when it does not parse.
    bool add_key(const std::string &private_pem, std::string *public_pem, std::string *id);
    // The pair of one scenario merchant that was given none: made on first
    // use and kept in the state file under the merchant's name.
    bool merchant_key(const std::string &merchant, std::string *pem, std::string *id);
    // Decrypts one encrypted field value under the data key wrapped in e_id.
    // False with a reason when e_id names another key or anything does not decrypt.
    bool decrypt(const std::string &e_id, const std::string &value, std::string *plain, std::string *why);
    // The ttid the first accepted upload with this e_id got ("" none).
    std::string accepted(const std::string &e_id) const;
    void accept(const std::string &e_id, const std::string &ttid);
    // Transactions reversed or voided, so that a second reversal is refused.
    bool reversed(const std::string &ttid) const { return reversed_.count(ttid) != 0; }
    void reverse(const std::string &ttid);
    // The ttid the next request gets, taken: written to the state file at
    // once, so a restart never hands it out again.
    uint64_t take_ttid();
    void save();
    // Makes now the pairs the first key requests will want: the built-in
    // one unless the state file had it, and one for each of the scenario
    // merchants named that were given none.  An RSA pair takes a noticeable
    // time on a busy machine, and a client that waits briefly for its key
    // (two seconds, say) would give up on it: made before the port is
    // printed, it is never made while a client waits.
    void prepare_keys(const std::set<std::string> &merchants);
    // Keys made beforehand (a file of RSA private keys in PEM, one after
    // another), used first and in order: tests that start many servers make
    // their keys once.
    bool add_pool(const std::string &path, std::string *error);

  private:
    uint64_t next_ttid_ = 100001;
    bool ensure_key();
    // A new private key (PEM): one made ahead when there is one left, else
    // one made now.
    std::string fresh_key();
    std::deque<std::string> ahead_;
    std::string path_;
    std::string priv_pem_, pub_pem_, id_;
    std::map<std::string, std::string> accepted_; // e_id -> ttid
    std::map<std::string, std::string> given_;    // key id -> private PEM, of scenario keys
    std::set<std::string> reversed_;
    std::map<std::string, std::string> merchant_keys_; // merchant -> private PEM, of generated pairs
};

// Lower-case hex SHA-256 of text.
std::string sha256_hex(const std::string &text);

} // namespace sim

#endif
