// The card record and the steps of its construction, shared by the card's
// modules (card.cpp, card_track.cpp, card_chip.cpp).
#ifndef PANVY_CARD_IMPL_H
#define PANVY_CARD_IMPL_H

#include "chip_tlv.h"

#include <panvy/card.h>

#include <memory>
#include <string>
#include <string_view>

namespace panvy {

struct DictDeleter {
    void operator()(Q_hash_dict_t *d) const { Q_hash_dict_destroy(d); }
};
using DictPtr = std::unique_ptr<Q_hash_dict_t, DictDeleter>;

// The request values the type rules read, kept so that later chip data can
// determine the type again.  Secrets are kept only as "present".
struct TypeInputs {
    std::string action;
    bool dob_and_ssn = false;
    bool abaroute = false;
    bool startdate = false;
    bool issuenum = false;
    bool pin = false;
    bool ksn = false;
    bool pinless = false;
};

// Read access to a request dictionary (may be NULL).
struct Req {
    const Q_hash_dict_t *d = nullptr;
    std::string_view get(const char *key) const {
        const char *v = d == nullptr ? nullptr : Q_hash_dict_get(d, key);
        return v == nullptr ? std::string_view() : std::string_view(v);
    }
    bool has(const char *key) const { return !get(key).empty(); }
};

// The TVR-derived refusal bits of a five-byte TVR.
void tvr_refusals(const std::string &tvr_bytes, uint32_t &standin, uint32_t &tab);

// Track parsing (card_track.cpp).  Result 0 or a card result code.
int parse_tracks(QC_card &c, std::string_view text, bool masked, std::string &err);
// Encrypted track data: the masked text before "|".
int parse_encrypted_tracks(QC_card &c, std::string_view text, std::string &err);
// Keyed account and the request's expiry and name.
int parse_keyed(QC_card &c, const Req &r, std::string &err);
// A keyed account number (spaces already removed).
int check_keyed_account(std::string_view account, bool masked, std::string &err);
// Expiry with separators removed; false unless empty or four digits.
bool normalise_expiry(std::string_view in, std::string &out);
bool luhn_valid(std::string_view digits);

// Chip data (card_chip.cpp).
int parse_chip(QC_card &c, const QC_binranges_t *t, const Req &r, TagMap &tags, std::string &err);
uint32_t cvm_from_tag(std::string_view hex, bool contactless, bool bypass);
const char *cvm_word(uint32_t cvm);
std::string form_factor(uint32_t cardtype, const TagMap &tags);
std::string aid_of(const TagMap &tags);

// Shared determinations (card.cpp).
void determine_type(QC_card &c, const QC_binranges_t *t);

} // namespace panvy

struct QC_card {
    std::string account;
    std::string account_track1;
    std::string track1;
    std::string track2;
    std::string emv_aid;
    std::string expdate;
    std::string expdate_track1;
    std::string cardholdername;
    std::string language;
    std::string svccode;
    std::string svccode_track1;
    uint32_t standin_refusal = 0;
    uint32_t tab_refusal = 0;
    uint32_t cardtype = 0;
    uint32_t pclevel = 0;
    uint32_t account_type = 0;
    panvy::DictPtr meta;
    uint32_t cryptogram_type = 0;
    uint32_t cvm = 0;
    uint32_t features = 0;
    std::string parse_warnings;
    panvy::DictPtr rcpt;

    // Refusal reasons by origin: the TVR-derived ones are recomputed by
    // later chip data, the others stay.
    uint32_t standin_tvr = 0;
    uint32_t tab_tvr = 0;
    uint32_t standin_other = 0;
    uint32_t tab_other = 0;
    bool bypass = false;
    bool common_debit = false;
    panvy::TypeInputs inputs;

    QC_card();
    ~QC_card();
    QC_card(const QC_card &) = delete;
    QC_card &operator=(const QC_card &) = delete;

    void refresh_refusals() {
        standin_refusal = standin_tvr | standin_other;
        tab_refusal = tab_tvr | tab_other;
    }
    void add_refusal(uint32_t bits, bool standin_only = false) {
        standin_other |= bits;
        if (!standin_only) {
            tab_other |= bits;
        }
        refresh_refusals();
    }
    void set_rcpt(const char *key, std::string_view value) {
        Q_hash_dict_insert_len(rcpt.get(), key, value.data(), value.size());
    }
    void clear_sensitive();
};

#endif
