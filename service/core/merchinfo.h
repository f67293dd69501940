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
    /* merchant parameters ("disable_msr_entry", ...) */
    Q_hash_dict_t *params = nullptr;
    /* standin data: the allow flags ("emvpin_standin_allowed", ...) and
     * limits; the merchant has standin data when it is not empty */
    Q_hash_dict_t *standin = nullptr;
    /* card type bits that may be approved standin */
    uint32_t standin_cardtypes = 0;
    uint32_t cardtype_support = 0;
    bool emv_contact_allowed = false;
    bool emv_contactless_allowed = false;
};

/* A new empty record; never fails (out of memory ends the program). */
o_merchinfo *o_merchinfo_create();
/* Frees the record; NULL is accepted. */
void o_merchinfo_destroy(o_merchinfo *mi);

#endif
