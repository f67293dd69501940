/* Shared service routines: the vocabularies that intake, the transaction
 * object and the flows share (error words, status words, card classes,
 * languages, request flags, code maps), the cancelability rule, the standin
 * and tab allow masks, chip-data merging, dictionary serialisation, random
 * numbers and TLS protocol settings.
 *
 * Text comparisons are ASCII case-insensitive throughout.  Texts answered as
 * const char * are static; char * answers are new strings freed with Q_free.
 *
 * Two seams let this module run before its neighbours exist:
 *   - settings are read through o_setting_get, which asks the source
 *     installed with o_setting_source_set: in production the settings file
 *     (o_settings_source, core/settings.h), installed by start-up's
 *     o_seams_install (service/seams.cpp) and removed by main's deinit; a
 *     test installs its own and removes it (NULL) when it ends;
 *   - display texts of the device library are read through the lookup
 *     installed with o_display_text_set: production installs none, a test
 *     installs one and removes it (NULL) when it ends.
 * Without a source every setting reads as absent and every text as none.
 *
 * Routines that act on a transaction take the transaction's parts they read
 * as arguments (the "_of" forms); the transaction module calls them with its
 * own fields.
 */
#ifndef ORDANEL_CORE_SHARED_H
#define ORDANEL_CORE_SHARED_H

#include <corlane/common.h>
#include <corlane/dict.h>

#include "core/enc_dict.h"

Q_BEGIN_DECLS

/* ---- settings seam ------------------------------------------------------ */

/* Answers a new copy (Q_free) of the setting named by its slash form
 * ("ordanel/password_iterations"), or NULL when it is absent. */
typedef char *(*o_setting_source_fn)(const char *name, void *arg);
/* Installs the source (NULL removes it).  Safe from any thread. */
void o_setting_source_set(o_setting_source_fn fn, void *arg);
/* The setting's value as a new string (Q_free), NULL when absent. */
char *o_setting_get(const char *name);

/* ---- display texts seam -------------------------------------------------- */

/* Display text of a message id in a language (0 English .. 4 Italian);
 * NULL for an unknown id.  The text is static. */
typedef const char *(*o_display_text_fn)(int lang, int msg_id);
void o_display_text_set(o_display_text_fn fn);

/* ---- enum-to-text maps ---------------------------------------------------- */

/* Error-code word of codes 0 to 38 (31 has none); NULL otherwise. */
const char *o_errcode_from_enum(int code);
/* Status word of 1 to 31; "WORKING" for 0 and anything else. */
const char *o_status_from_enum(int status);
/* Card-entry status from the enabled interfaces (1 swipe, 2 insert, 4 tap):
 * 1->7, 2->6, 3->4, 4->8, 5->5, 6->3, 7->2; anything else 1. */
int o_status_card_from_interfaces(unsigned bits);
/* Display message id of a card-entry status: 2..8 give 134..140, any other
 * status 128. */
int o_status_card_status_msg_id(int status);
/* That message in the default language (English); NULL without a lookup. */
const char *o_status_card_status_to_str(int status);
/* 1 BAD_SWIPE .. 8 UNSUPPORTED_CARD; NULL otherwise. */
const char *o_cardreject_reason_to_str(int reason);
/* Card class bits to text, tested in this order: 0 "UNKNOWN", bit 1 none,
 * bit 2 "CREDIT", bits 4 or 8 "DEBIT", 16 "EBTFS", 32 "EBTCB", 64 "GIFT",
 * 128 "INTERAC", otherwise none (NULL). */
const char *o_cardclass_to_str(uint64_t bits);
uint64_t o_cardclass_from_str(const char *text);
/* "SIGCAPTURED" (bit 1) and "REVERSED" (bit 2) joined by "|"; NULL when
 * neither. */
const char *o_flowflags_to_str(unsigned bits);
/* "phonenum" 1 .. "list" 7; 0 otherwise. */
int o_inputtype_from_str(const char *text);

/* ---- card classes ----------------------------------------------------------- */

/* Card classes (a transaction's card_class; o_cardclass_to_str names them). */
enum : uint32_t {
    O_CLASS_UNTYPED = 0x1,
    O_CLASS_CREDIT = 0x2,
    O_CLASS_DEBIT = 0x4,
    O_CLASS_OTHERDEBIT = 0x8,
    O_CLASS_EBT_FOOD = 0x10,
    O_CLASS_EBT_CASH = 0x20,
    O_CLASS_GIFT = 0x40,
    O_CLASS_INTERAC = 0x80
};

/* Groups of card classes. */
enum : uint32_t {
    /* debit and EBT: a typed card of these classes goes to the PIN */
    O_CLASSES_DEBIT_EBT = O_CLASS_DEBIT | O_CLASS_OTHERDEBIT | O_CLASS_EBT_FOOD | O_CLASS_EBT_CASH,
    /* the classes that ask for a PIN: debit, EBT and Interac */
    O_CLASSES_PIN = O_CLASSES_DEBIT_EBT | O_CLASS_INTERAC,
    /* the terminal continues the payment as a debit one */
    O_CLASSES_DEBIT = O_CLASS_DEBIT | O_CLASS_OTHERDEBIT | O_CLASS_INTERAC,
    /* the classes offered cash back */
    O_CLASSES_CASHBACK = O_CLASS_DEBIT | O_CLASS_OTHERDEBIT | O_CLASS_EBT_CASH
};

/* ---- languages ------------------------------------------------------------ */

#define O_LANG_EN 0
#define O_LANG_FR 1
#define O_LANG_ES 2
#define O_LANG_DE 3
#define O_LANG_IT 4

/* "fr" 1, "es" 2, "de" 3, "it" 4; anything else (empty and NULL too) 0. */
int o_language_from_str(const char *text);
/* "fr", "es", "de", "it" for 1..4; "en" otherwise. */
const char *o_lang_to_str(int lang);
/* A merchant in country 124 speaks English and French only: other
 * languages become English there. */
int o_language_for_country(int lang, int country_code);
/* The customer's language: "language" of the card-data store, else of the
 * result, else "o_language" of the request (each may be NULL), mapped and
 * limited by the merchant's country (0 when unknown). */
int o_get_customer_language_of(const o_enc_dict_t *card_data, const Q_hash_dict_t *result,
                               const Q_hash_dict_t *request, int country_code);
/* The merchant's language text mapped the same way; 0 without merchant
 * information. */
int o_get_merchant_language_of(bool have_merchinfo, const char *merch_lang, int country_code);
/* Display text of msg_id in lang (0 unless lang is 1..4). */
const char *o_get_display_message_of(int lang, int msg_id);

/* ---- flags and code maps -------------------------------------------------- */

/* Request flag words ("o_flags"). */
#define O_FLAG_NONE_GIVEN 0x2u
#define O_FLAG_DEVICEONLY 0x4u
#define O_FLAG_GUIONLY 0x8u
#define O_FLAG_KEY 0x10u
#define O_FLAG_AVS 0x20u
#define O_FLAG_CVV 0x40u
#define O_FLAG_NOEXPDATE 0x80u
#define O_FLAG_GIFTPIN 0x100u
#define O_FLAG_NOTIP 0x200u
#define O_FLAG_NOCASHBACK 0x400u
#define O_FLAG_NOCONFIRM 0x800u
#define O_FLAG_NOSIGNATURE 0x1000u
#define O_FLAG_DELAYRESPONSE 0x2000u
#define O_FLAG_CARDMETA 0x4000u
#define O_FLAG_NOSTANDIN 0x8000u
#define O_FLAG_PERSISTDEVICE 0x10000u
#define O_FLAG_EXTERNALSELECT 0x20000u
#define O_FLAG_DENYLISTQUEUE 0x40000u

/* Value of one flag word; 0 when unknown or empty. */
uint32_t o_flag_from_str(const char *text);
/* Splits text on "|" (blanks around words are ignored, empty words
 * skipped).  No words: 2 (no flags given).  An unknown word: 0, with
 * "unrecognized flag: <word>" in err (may be NULL).  Otherwise the OR of
 * the words' values. */
uint32_t o_parse_flags(const char *text, char *err, size_t errlen);
/* Whether the flags ask for a delayed response. */
bool o_delayed_response_of(uint32_t flags);

/* A code map: rows of a name and a 64-bit code, ended by a row whose name
 * is NULL. */
typedef struct o_code_map {
    const char *name;
    uint64_t code;
} o_code_map_t;

/* Code of a name (0 when absent or empty). */
uint64_t o_parse_code(const char *text, const o_code_map_t *map);
/* Name of the first row with the code (NULL when none). */
const char *o_parse_code_str(uint64_t code, const o_code_map_t *map);
/* OR of the codes of the "|"-separated names; unknown names are skipped;
 * empty text gives 0. */
uint64_t o_parse_generic_flags(const char *text, const o_code_map_t *map);

/* ---- transaction rules ---------------------------------------------------- */

/* Action codes the rules below name. */
#define O_ACTION_TXNREQUEST 0x1ull
#define O_ACTION_TXNQUICK 0x2ull
#define O_ACTION_TXNSTART 0x4ull
#define O_ACTION_TXNFINISH 0x8ull
#define O_ACTION_CARDREQUEST 0x10ull
#define O_ACTION_TAB 0x20ull
#define O_ACTION_STANDALONE 0x40ull
#define O_ACTION_PASSTHROUGH 0x80ull
#define O_ACTION_PASSTHROUGHMAC 0x100ull
#define O_ACTION_DEVICELOAD 0x200ull
#define O_ACTION_DEVICEINFO 0x400ull
#define O_ACTION_DEVICECONDITION 0x800ull
#define O_ACTION_DEVICEUPLOAD 0x1000ull
#define O_ACTION_DEVICEPRINT 0x2000ull
#define O_ACTION_DEVICEREBOOT 0x4000ull
#define O_ACTION_DEVICEPOLEMSG 0x8000ull
#define O_ACTION_DEVICEUNPERSIST 0x10000ull
#define O_ACTION_REQSIGNATURE 0x20000ull
#define O_ACTION_REQCONFIRM 0x40000ull
#define O_ACTION_REQINPUT 0x80000ull
#define O_ACTION_READBARCODE 0x8000000000ull
#define O_ACTION_OPENCASHDRAWER 0x10000000000ull

/* Whether a transaction may be cancelled: never once cancelled or once its
 * state machine finished (its result is known); the payment actions
 * (txnrequest, txnquick, txnstart, txnfinish) not before their merchant
 * information is loaded, so not during their password check and merchant
 * look-up; otherwise exactly the actions that wait on a terminal, the
 * customer or the payment server (standalone and devicepolemsg are not). */
bool o_is_cancelable_of(uint64_t action, bool canceled, bool sm_finished, bool have_merchinfo);

/* Receipt industry of a merchant industry code: 1, 2, 4, 16, 32, 64 and 128
 * unchanged, 8 becomes 1, anything else 0; 0 without merchant
 * information. */
int o_industry_to_rcpt_industry_of(bool have_merchinfo, int industry);

/* Standin reasons that standin and tab rules may waive. */
#define O_STORE_ODA_NOTPERFORMED 0x2ull
#define O_STORE_ONLINEPIN 0x4ull
#define O_STORE_EXPIRED 0x800000ull

/* What the standin and tab rules read of a transaction. */
typedef struct o_standin_tab_in {
    uint64_t txn_id;       /* for the log lines */
    int emvpin_allowed;    /* merchant's "emvpin_standin_allowed" (0 when absent) */
    int debit_allowed;     /* "debit_standin_allowed" */
    int oda_none_allowed;  /* "emvoda_none_standin_allowed" */
    bool chip_read;        /* the card was read from the chip */
    bool debit;            /* the card type is a debit type */
    int country_code;      /* merchant's country code */
    const char *processor; /* merchant's processor for the card type (may be NULL) */
    uint64_t card_standin; /* the card's standin refusal reasons */
    uint64_t card_tab;     /* the card's tab refusal reasons */
    bool mac_required;     /* MACing is required */
    bool standin_capable;  /* the transaction may be stored */
    bool cardtype_allowed; /* the merchant allows the card type for standin */
    bool expired;          /* the card's features say expired */
} o_standin_tab_in_t;

/* The allow mask the merchant's flags give (steps of the rule before the
 * processor is looked at). */
uint64_t o_standin_allow_mask(const o_standin_tab_in_t *in);
/* Sets the standin and tab prohibit reason sets (0 means allowed), logging
 * each step at TRAN_DETAIL. */
void o_validate_standin_tab_of(const o_standin_tab_in_t *in, uint64_t *standin_reasons,
                               uint64_t *tab_reasons);

/* Merges hex TLV chip data into the card-data store's "icc": stored as is
 * when there is none yet, else the new tags replace the stored ones.  False
 * (store unchanged) when either text is not TLV; true for empty icc (no
 * change). */
bool o_merge_icc_into(o_enc_dict_t *card_data, const char *icc_hex, char *err, size_t errlen);

/* Result of the docs action: error code 30 with this text. */
#define O_DOCS_NOT_SUPPORTED "Docs action not supported"
#define O_ERR_ACTION_NOT_SUPPORTED 30

/* ---- dictionaries ----------------------------------------------------------- */

/* Pairs separated by ";", key and value by "=", values quoted with '"' and
 * escaped with '\'.  NULL for a NULL dictionary or one that cannot be
 * written (a value holding a NUL byte). */
char *o_dict_serialize(const Q_hash_dict_t *dict);
/* Reads that form into a new dictionary with keys compared without regard
 * to case; NULL for malformed text. */
Q_hash_dict_t *o_dict_deserialize(const char *text);

/* ---- random numbers ------------------------------------------------------------ */

/* Draw from the process-wide generator of corlane (locked). */
uint64_t o_gen_rand_uint(void);
/* A random number in decimal digits (into out, NUL-terminated; len at
 * least 21) whose digits never read as a card number: the ids the service
 * makes of them are written whole in the logs, which mask card numbers. */
void o_gen_id_digits(char *out, size_t len);
/* As o_gen_id_digits, the number drawn from 0 to bound - 1 (bound 0: any
 * 64-bit number). */
void o_gen_id_digits_below(char *out, size_t len, uint64_t bound);
/* Now (seconds) plus a random number from min to max inclusive (min when
 * max <= min). */
int64_t o_gen_rand_time(uint64_t min, uint64_t max);

/* ---- TLS --------------------------------------------------------------------------- */

/* Setting ids of the two TLS protocol settings. */
#define O_SETTING_SSL_PROTOCOLS 17
#define O_SETTING_DEVSERVER_SSL_PROTOCOLS 39

/* The protocol set (Q_TLS_PROTO_* bits) named by a protocols setting: words
 * "tlsv1" (or "tlsv1.0"), "tlsv1.1", "tlsv1.2", "tlsv1.3", separated by
 * blanks, commas or "|".  An empty setting means "tlsv1.2 tlsv1.3" for 17
 * and "tlsv1.2" for any other id.  An unknown word (or no word): -1 with
 * "Unknown TLS protocols configured: '<value>'" in err. */
int o_get_ssl_protocols(int setting_id, char *err, size_t errlen);
/* The same for a value given directly (NULL or empty: the id's default). */
int o_ssl_protocols_from_str(int setting_id, const char *value, char *err, size_t errlen);

Q_END_DECLS

#endif
