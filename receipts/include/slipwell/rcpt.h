/* libslipwell: receipts for a finished payment transaction.
 *
 * The caller passes one string dictionary holding the transaction's request
 * and result keys together (the input, read only) and a Q_rcpt_attrs_t; every
 * generator answers a new string dictionary (insertion ordered) whose keys
 * name receipt blocks ("cust_money", "merch_signature", ...) and whose values
 * are the block texts.  The caller destroys it with Q_hash_dict_destroy.  A
 * block is stored only when it has content, so any key may be missing.  The
 * customer copy comes first; the merchant copy follows unless the industry
 * suppresses it.
 *
 * Generators return NULL only when the input or attributes pointer is NULL or
 * memory runs out; no exception leaves the library.
 *
 * Threads: the message table is built once, under a lock, by Q_rcpt_init or
 * by the first lookup, so any number of threads may generate receipts at any
 * time.  Q_rcpt_deinit releases the table for a later rebuild; texts already
 * handed out stay valid (they are constants).
 *
 * Choices this library makes where its callers leave room:
 *  - Amounts are decimal texts: optional blanks, an optional sign, digits with
 *    an optional '.' and fraction.  More than two decimals are rounded half
 *    away from zero; anything else (letters, a second point, an exponent, more
 *    than 15 whole digits) is unreadable and leaves its line out.  A sum with
 *    an unreadable entry has no text.
 *  - A negative money text carries its '-' before the currency symbol:
 *    "-$2.50", "-" + euro sign + "2,50", "-2.50$" in Canadian French.
 *  - Plain width: 0 means 40; it is clamped to 10..255.  Lengths count UTF-8
 *    characters; lines are cut at character boundaries only (an invalid byte
 *    counts as one character).  Control characters in plain values print as
 *    spaces; upper-casing touches ASCII letters only.
 *  - Line items: modifiers are followed at most Q_RCPT_MAX_MODIFIER_DEPTH
 *    levels deep; deeper ones are not shown.  JSON input is read by corlane
 *    (bounded nesting; bytes that are not UTF-8 read as U+FFFD).  A quantity
 *    that is absent prints nothing, an empty one prints "()" in plain text;
 *    a note has neither quantity nor price and prints flush left in plain
 *    text.
 *  - HTML, JSON and XML values are always well-formed: invalid UTF-8 becomes
 *    U+FFFD, JSON escapes control characters and XML leaves out those it
 *    cannot carry.  HTML ids made from custom-field keys are "custom_" and
 *    the key with blanks, control characters \n \t \r \b and every one of
 *    -`~!@#$%^&*()+=/\?<>|, replaced by '_' ("Ref-No" gives custom_Ref_No);
 *    a second key giving an id already used in the block gets "_2", "_3", ...
 *    so that ids stay unique.  XML element names replace the same characters
 *    and also every character an XML name cannot hold, get a leading '_'
 *    when they would start with a digit or '.', and are never empty.
 *    A member whose value is absent is not written.
 */
#ifndef SLIPWELL_RCPT_H
#define SLIPWELL_RCPT_H

#include <corlane/common.h>
#include <corlane/dict.h>

#define SLIPWELL_API __attribute__((visibility("default")))

Q_BEGIN_DECLS

typedef enum Q_rcpt_lang {
    Q_RCPT_LANG_EN = 0, /* also the value of anything unknown */
    Q_RCPT_LANG_FR = 1,
    Q_RCPT_LANG_ES = 2,
    Q_RCPT_LANG_DE = 3,
    Q_RCPT_LANG_IT = 4,
    /* Not a language: gives the type the range of an int, so that any value a
     * caller passes (read as English) is a value of the type. */
    Q_RCPT_LANG_RANGE_ = 0x7fffffff
} Q_rcpt_lang_t;

/* Industry bits. */
#define Q_RCPT_INDUSTRY_ECOMM 0x04    /* e-commerce layout of the processor receipt */
#define Q_RCPT_INDUSTRY_NO_MERCH 0xA0 /* any of these bits: customer copy only */

typedef struct Q_rcpt_attrs {
    int32_t cust_lang;  /* Q_rcpt_lang_t of the customer copy */
    int32_t merch_lang; /* Q_rcpt_lang_t of the merchant copy */
    int32_t country;    /* ISO 3166 numeric (840 US, 124 Canada) */
    int32_t currency;   /* ISO 4217 numeric (840, 124, 978 euro, 826 pound) */
    int32_t industry;   /* bit set, see above; other bits are ignored */
} Q_rcpt_attrs_t;

/* Formatting settings of one copy. */
typedef struct Q_rcpt_fmt {
    Q_rcpt_lang_t lang;
    const char *symbol; /* UTF-8 currency symbol (constant) */
    char separator;     /* between whole units and cents */
    bool symbol_after;  /* Canadian French: 12.34$ */
    int32_t country;    /* 840: month/day/year, anything else: day/month/year */
} Q_rcpt_fmt_t;

/* ---- Life cycle and languages ------------------------------------------ */

/* Builds the message table; a second call does nothing.  Returns 0. */
SLIPWELL_API int Q_rcpt_init(void);
SLIPWELL_API void Q_rcpt_deinit(void);
/* "en" "fr" "es" "de" "it" without regard to case; anything else English. */
SLIPWELL_API Q_rcpt_lang_t Q_rcpt_lang_from_str(const char *code);

/* ---- Generators (results are new dictionaries, see above) -------------- */

/* Plain text at width (0: 40, clamped to 10..255) with line_end between
 * lines (NULL or "": "\r\n"), upper case. */
SLIPWELL_API Q_hash_dict_t *Q_rcpt_generate_plain(const Q_hash_dict_t *in, const Q_rcpt_attrs_t *attrs,
                                                  unsigned width, const char *line_end);
/* The processor's own plain layout: 40 columns and "\r\n"; the e-commerce
 * layout (70 columns) when the industry has Q_RCPT_INDUSTRY_ECOMM. */
SLIPWELL_API Q_hash_dict_t *Q_rcpt_generate_plain_moneris(const Q_hash_dict_t *in,
                                                          const Q_rcpt_attrs_t *attrs);
SLIPWELL_API Q_hash_dict_t *Q_rcpt_generate_plain_moneris_ecomm(const Q_hash_dict_t *in,
                                                                const Q_rcpt_attrs_t *attrs);
/* Structured blocks: HTML fragments (one root div per block, compact,
 * well-formed XHTML, apostrophes as &#39;), JSON objects written one member
 * per line (the line items block is an array), XML fragments (one root
 * element, compact, no declaration, apostrophes as &apos;). */
SLIPWELL_API Q_hash_dict_t *Q_rcpt_generate_html(const Q_hash_dict_t *in, const Q_rcpt_attrs_t *attrs);
SLIPWELL_API Q_hash_dict_t *Q_rcpt_generate_json(const Q_hash_dict_t *in, const Q_rcpt_attrs_t *attrs);
SLIPWELL_API Q_hash_dict_t *Q_rcpt_generate_xml(const Q_hash_dict_t *in, const Q_rcpt_attrs_t *attrs);

/* ---- Building blocks shared by the renderings --------------------------- */
/* New texts are allocated with malloc; free them with Q_free.  NULL means
 * "no text". */

/* Highest message id; ids run from 1. */
#define Q_RCPT_MSG_MAX 98
/* Constant text of a message (NULL for an unknown id); an unknown language
 * uses English. */
SLIPWELL_API const char *Q_rcpt_msg_to_string(Q_rcpt_lang_t lang, uint32_t id);
/* New text: the message and ':' (an empty text for an unknown id). */
SLIPWELL_API char *Q_rcpt_msg_to_string_colon(Q_rcpt_lang_t lang, uint32_t id);

/* Fills fmt for the customer (true) or merchant copy.  attrs NULL: English,
 * "$", '.', symbol before, country 840. */
SLIPWELL_API void Q_rcpt_setup_rcpt_attrs(Q_rcpt_fmt_t *fmt, const Q_rcpt_attrs_t *attrs, bool customer);
SLIPWELL_API bool Q_rcpt_generate_merch_copy(int32_t industry);

SLIPWELL_API char *Q_rcpt_format_money(const char *amount, const Q_rcpt_fmt_t *fmt);
/* Sum of count amounts; an empty list gives the bare "0.00". */
SLIPWELL_API char *Q_rcpt_format_monies(const char *const *amounts, size_t count, const Q_rcpt_fmt_t *fmt);
SLIPWELL_API char *Q_rcpt_format_subtotal(const Q_hash_dict_t *in, const Q_rcpt_fmt_t *fmt);
SLIPWELL_API char *Q_rcpt_format_order_subtotal(const Q_hash_dict_t *in, const Q_rcpt_fmt_t *fmt);
SLIPWELL_API char *Q_rcpt_format_total_amount(const Q_hash_dict_t *in, const Q_rcpt_fmt_t *fmt);
SLIPWELL_API char *Q_rcpt_format_authamount(const Q_hash_dict_t *in, const Q_rcpt_fmt_t *fmt);
SLIPWELL_API char *Q_rcpt_format_amount_due(const Q_hash_dict_t *in, const Q_rcpt_fmt_t *fmt);
SLIPWELL_API void Q_rcpt_format_payment_discounts(const Q_hash_dict_t *in, const Q_rcpt_fmt_t *fmt,
                                                  char **discount, char **cash_discount);
/* "MM/DD/YY HH:MM:SS" for country 840, "DD/MM/YY HH:MM:SS" otherwise, from
 * "rcpt_host_ts" (MMDDYYhhmmss), else "timestamp" (epoch seconds, local
 * time), else the corlane clock.  An unreadable host time prints zeros. */
SLIPWELL_API char *Q_rcpt_format_time(const Q_hash_dict_t *in, int32_t country);

SLIPWELL_API const char *Q_rcpt_get_tran_type(const Q_hash_dict_t *in, Q_rcpt_lang_t lang);
SLIPWELL_API const char *Q_rcpt_get_tran_type_moneris(const Q_hash_dict_t *in, const char *correction_type,
                                                      Q_rcpt_lang_t lang);
SLIPWELL_API const char *Q_rcpt_get_acct_type(const Q_hash_dict_t *in, Q_rcpt_lang_t lang);
SLIPWELL_API const char *Q_rcpt_get_mode(const Q_hash_dict_t *in, Q_rcpt_lang_t lang);
SLIPWELL_API const char *Q_rcpt_get_card_status(const Q_hash_dict_t *in, Q_rcpt_lang_t lang);
SLIPWELL_API const char *Q_rcpt_get_pin_status(const Q_hash_dict_t *in, Q_rcpt_lang_t lang);
SLIPWELL_API const char *Q_rcpt_get_result(const Q_hash_dict_t *in, Q_rcpt_lang_t lang);
SLIPWELL_API char *Q_rcpt_get_respcode(const Q_hash_dict_t *in);
SLIPWELL_API bool Q_rcpt_is_duplicate(const Q_hash_dict_t *in);

/* Line items. */
typedef enum Q_rcpt_line_item_type {
    Q_RCPT_LI_ITEM = 0,
    Q_RCPT_LI_ADDON = 1,
    Q_RCPT_LI_ITEM_DISCOUNT_PERCENT = 2,
    Q_RCPT_LI_ITEM_DISCOUNT_FIXED = 3,
    Q_RCPT_LI_ORDER_DISCOUNT_PERCENT = 4,
    Q_RCPT_LI_ORDER_DISCOUNT_FIXED = 5,
    Q_RCPT_LI_ORDER_DISCOUNT_CASH = 6,
    Q_RCPT_LI_NOTE = 7
} Q_rcpt_line_item_type_t;
#define Q_RCPT_MAX_MODIFIER_DEPTH 16

/* qty and value may be NULL (a note has neither). */
typedef void (*Q_rcpt_line_item_cb)(void *ctx, const char *name, const char *qty, const char *value,
                                    Q_rcpt_line_item_type_t type, void *container);
/* Walks the JSON array text: every item that is not an order discount first,
 * then the order discounts; after each item its note and its modifiers. */
SLIPWELL_API void Q_rcpt_generate_line_items(const char *json, void *ctx, const Q_rcpt_fmt_t *fmt,
                                             Q_rcpt_line_item_cb add, void *container);
SLIPWELL_API const char *Q_rcpt_line_item_type_to_str(int type);

Q_END_DECLS

#endif
