// What the simulated payment server knows of a merchant: the built-in
// merchant every user is, the members a scenario merchant replaces, and
// the card facts (account, type, PC level) read from a request against them.
#ifndef SIM_PAYMENT_SERVER_MERCHANT_HPP
#define SIM_PAYMENT_SERVER_MERCHANT_HPP

#include "pairs.hpp"

#include <map>
#include <string>

namespace sim {

// A merchant's members.  A scenario merchant holds only the members its
// scenario gives; what it lacks is taken from the built-in merchant.
struct Merchant {
    std::string name; // its key in the scenario ("" for the built-in merchant)
    // Table and plain texts: "getperms", "cardparams", "emv_cardparams",
    // "capks", "binranges", "pcbinranges", "tpk", "tak", "keyblock",
    // "carddenylist" (one account a line).
    std::map<std::string, std::string> texts;
    // Pair sets: "termparams" (merchant information), "emv_termparams"
    // (EMV terminal parameters), "load_config" (load-id configuration keys).
    std::map<std::string, Pairs> pairs;
    std::string standin_public, standin_id; // of its "standin_key", when given
};

// The members a scenario merchant may give, as texts or as pair objects.
bool merchant_text_member(const std::string &name);
bool merchant_pairs_member(const std::string &name);

// A terminal configuration id as the terminals' load reads it: "1C" to "5C".
bool loa_id_valid(const std::string &id);
// Answers id as "loa_id" in the merchant's EMV terminal parameters and load
// configuration (the built-in sets where the merchant gave none).
void set_loa_id(Merchant *m, const std::string &id);

// The built-in merchant: every member filled.
const Merchant &builtin_merchant();

// The merchant's member, or the built-in one.  "emv_cardparams" falls back
// to the merchant's own "cardparams" before the built-in table.
const std::string &merchant_text(const Merchant *m, const std::string &name);
const Pairs &merchant_pairs(const Merchant *m, const std::string &name);

// The load data a terminal of this merchant gets, as one text: what the
// load id is a digest of, beside the user and the LOAs.
std::string load_data_text(const Merchant *m);

// The card of a request, from "account", else track data, else the chip
// data's account number or track 2 equivalent.  The account is wiped when
// the record goes.
struct Card {
    std::string account;
    std::string name;         // cardholder name from track 1 or the chip, trimmed
    std::string service_code; // from track data, "" when unknown
    std::string aid;          // the chip application, "" when unknown
    bool chip = false;        // the request carried chip data
    bool bad_track = false;   // track data came but held no account
    Card() = default;
    Card(const Card &) = delete;
    Card &operator=(const Card &) = delete;
    ~Card();
};
void read_card(const Pairs &request, Card *card);

// The card type word ("VISA", "MC", "AMEX", "DISC", "GIFT", "OTHERDEBIT",
// ..., "UNKNOWN") of a card for a merchant: its BIN ranges first, then the
// AID against its card parameters, then the leading digits.
std::string card_type_of(const Merchant *m, const Card &card);
// The PC level ("0", "1", "2") of an account in the merchant's PC-level ranges.
std::string pclevel_of(const Merchant *m, const std::string &account);
// A column of the first card-parameter row of that card type whose cell is
// not empty; "" when none.
std::string cardparam(const Merchant *m, const std::string &cardtype, const std::string &column);

// Range text matching: the type and PC level of the first entry that holds
// the account ("" when none does).  Entries as "min[-max]:len[-len]:type[:pclevel]",
// one a line or separated by ';', '#' starting a comment.
bool range_match(const std::string &text, const std::string &account, std::string *type,
                 std::string *pclevel);

// "XXXX…1234": all but the last four digits hidden.
std::string masked_account(const std::string &account);

} // namespace sim

#endif
