/* The merchant-information record of a transaction.
 *
 * Created empty with every transaction and filled by the merchant-
 * information flows from the payment server's answer; the transaction, the
 * standin store and the device registry read it.  "Loaded" says the flows
 * filled it; an empty record answers like a merchant with no data.
 *
 * Dictionaries are created with the record (keys without regard to case)
 * and are never NULL; texts are empty when unknown.
 */
#ifndef ORDANEL_CORE_MERCHINFO_H
#define ORDANEL_CORE_MERCHINFO_H

#include <corlane/dict.h>

#include <cstdint>
#include <map>
#include <string>

/* Industry bits. */
enum : uint32_t {
    O_MERCH_INDUSTRY_ECOMM = 0x2,
    O_MERCH_INDUSTRY_MOTO = 0x4,
};

/* Card-type support bits. */
enum : uint32_t {
    O_MERCH_SUPPORT_DEBIT = 0xc,
    O_MERCH_SUPPORT_EBT = 0x30,
    O_MERCH_SUPPORT_INTERAC = 0x80,
};

/* Country code with the Canadian rules. */
enum { O_MERCH_COUNTRY_CANADA = 124 };

struct o_merchinfo {
    bool loaded = false;
    uint32_t industry = 0;
    int32_t country_code = 0;
    int32_t currency_code = 0;
    std::string language;
    /* card type name -> merchant id / processor, with defaults */
    Q_hash_dict_t *merch_ids = nullptr;
    std::string default_merch_id;
    Q_hash_dict_t *procs = nullptr;
    std::string default_proc;
    /* receipt keys merged into every receipt */
    Q_hash_dict_t *rcpt = nullptr;
    /* merchant parameters ("disable_msr_entry", ...; "emvsuppresssig",
     * the EMV setting that waives chip cards' signatures, as a number) */
    Q_hash_dict_t *params = nullptr;
    /* standin data: the allow flags ("emvpin_standin_allowed", ...) and
     * limits; the merchant has standin data when it is not empty */
    Q_hash_dict_t *standin = nullptr;
    /* card type bits that may be approved standin */
    uint32_t standin_cardtypes = 0;
    uint32_t cardtype_support = 0;
    bool emv_contact_allowed = false;
    bool emv_contactless_allowed = false;

    /* ---- as the loaders fill them from the payment server's data ---- */
    /* O_MERCH_KIND_* bits of the card kinds accepted; credit when no row
     * named any */
    uint32_t card_kinds = 0;
    /* O_MERCH_FEATURE_* bits */
    uint32_t features = 0;
    /* card-type bit sets (QC_cardtype_from_str) */
    uint32_t card_types = 0;
    uint32_t emv_contact_types = 0;
    uint32_t emv_cless_types = 0;
    uint32_t mac_types = 0;
    uint32_t dukpt_types = 0;
    uint32_t standin_types = 0;
    /* sets: word -> "1" */
    Q_hash_dict_t *perms = nullptr;
    Q_hash_dict_t *admin_perms = nullptr;
    Q_hash_dict_t *merch_flags = nullptr;
    /* card type name -> last 4 of its merchant id / its processor */
    Q_hash_dict_t *auth_merchids = nullptr;
    std::string auth_merchid;
    Q_hash_dict_t *auth_procs = nullptr;
    std::string auth_proc;
    bool e2e = false;
    /* merch_name, merch_addr1..3, merch_phone, merch_email, merch_url */
    Q_hash_dict_t *merchant = nullptr;
    /* cashback, cashbackmax, cashback_purchmin, tippercent */
    Q_hash_dict_t *settings = nullptr;
    /* no-signature limits in cents: per card-type bits, and the general one
     * for swiped cards (-1: none) */
    std::map<uint32_t, int64_t> nosig_limits;
    int64_t nosig_limit = -1;
    uint32_t currency = 0;
    uint32_t country = 0;
    std::string lang;
};

/* Card kinds (card_kinds). */
enum : uint32_t {
    O_MERCH_KIND_CREDIT = 0x02,
    O_MERCH_KIND_DEBIT = 0x04,
    O_MERCH_KIND_OTHERDEBIT = 0x08,
    O_MERCH_KIND_EBT_FOOD = 0x10,
    O_MERCH_KIND_EBT_CASH = 0x20,
    O_MERCH_KIND_GIFT = 0x40,
    O_MERCH_KIND_INTERAC = 0x80,
};

/* Merchant features (features). */
enum : uint32_t {
    O_MERCH_FEATURE_EMV = 0x01,
    O_MERCH_FEATURE_INTERAC_MAC = 0x10,
    O_MERCH_FEATURE_INTERAC_DUKPT = 0x20,
    O_MERCH_FEATURE_EMV_CLESS = 0x40,
};

/* A new empty record; never fails (out of memory ends the program). */
o_merchinfo *o_merchinfo_create();
/* Frees the record; NULL is accepted. */
void o_merchinfo_destroy(o_merchinfo *mi);

/* A set of the words of text, each with value "1"; empty for empty text.
 * Words are separated by '|' (blanks separate them too: some servers send
 * the lists space separated, and no permission holds a blank). */
Q_hash_dict_t *o_merchinfo_explode_perms(const char *text);
/* The industry bit of a code ("r", "m", "e", "f", "h", "af", "g", "rs"; any
 * case), 0 when unknown; and the first code of a bit, NULL for none. */
uint32_t o_merchinfo_industry_from_code(const char *code);
const char *o_merchinfo_industry_to_code(uint32_t industry);

#endif
