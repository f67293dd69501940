/* The card object: a card built once from the card data of a request (chip
 * TLV data, track data, encrypted track data or a keyed account), with its
 * type from the BIN range tables, its validation findings as feature flags,
 * the reasons that forbid storing it for standin or holding it on a tab, and
 * the receipt keys ("rcpt_...") for the receipt library.
 *
 * Request keys read by QC_card_create: icc, trackdata, e_trackdata, account,
 * e_account, e_datafield, e_datafieldmasked, expdate, cardholdername, rfid,
 * partial_read, pinbypass, icc_nonemv, emv_fallback, pin, ksn, action, dob,
 * ssn, abaroute, startdate, issuenum, language, accounttype.  A key counts as
 * present when its value is not empty; true words (any case) are 1, t, true,
 * y, yes, on.
 *
 * Choices made here:
 * - Expiry: separators ("/", "\", "-", blanks) are removed before the value
 *   is checked; anything but four digits MMYY fails.  "Expired" means before
 *   the current month of the local time of corlane's clock (Q_time()).
 * - Keyed accounts hold digits only; an encrypted/masked one (e_account,
 *   e_datafieldmasked) may also hold one masking character used throughout.
 * - Track data: a track error that leaves the other track usable is kept in
 *   the parse warnings (joined with "; ", at most 127 characters); when no
 *   track is usable the error message holds those warnings.  The cardholder
 *   name is trimmed of blanks; a service code is taken only when its three
 *   characters are digits.
 * - Chip data: tag 57 is read as track 2 ("D" separator, trailing "F" pad
 *   dropped); text tags 50, 9F12, 5F20, 5F2D are hex-decoded and their
 *   non-printable bytes dropped.  The receipt's application name falls back
 *   to the RID/AID display name of 9F06, else of the card's AID.
 * - CVM: a method whose result (9F34 byte 3) is 01 "failed" never reports a
 *   PIN; it gives 0 (receipt word "unknown") unless PIN bypass already
 *   turned it into "none" or "sig".
 * - Refusals: the request-, card- and expiry-derived reasons (contactless,
 *   fallback, service code x2x, expired, Visa Electron) are always added, to
 *   both sets; "Online PIN: entered" (request "pin") and the "not performed"
 *   ODA bit go to the standin set only.  QC_card_emv_update_icc recomputes
 *   only the TVR-derived bits and keeps the others.
 * - Language: a request "language" beginning en, es or fr wins; else the
 *   chip's 5F2D; else an INTERAC card with track 2 takes "fr" when track 2
 *   ends in "2", else "en".
 * - Form factor for contactless VISA/VISADEBIT, MC/MCDEBIT and AMEX cards.
 * The card is not locked: one owner at a time.  Secret fields are wiped
 * when cleared or freed.
 */
#ifndef PANVY_CARD_H
#define PANVY_CARD_H

#include <panvy/binranges.h>
#include <panvy/common.h>

Q_BEGIN_DECLS

typedef struct QC_card QC_card_t;

/* Feature flags (QC_card_features). */
#define QC_FEATURE_CHIP 0x1u
#define QC_FEATURE_ICC 0x2u
#define QC_FEATURE_CONTACTLESS 0x4u
#define QC_FEATURE_PIN_BYPASS 0x8u
#define QC_FEATURE_KEYED 0x10u
#define QC_FEATURE_TRACK1 0x20u
#define QC_FEATURE_TRACK2 0x40u
#define QC_FEATURE_EXPIRED 0x80u
#define QC_FEATURE_MOD10_FAILED 0x100u
#define QC_FEATURE_ACCOUNT_MISMATCH 0x200u
#define QC_FEATURE_EXPDATE_MISMATCH 0x400u
#define QC_FEATURE_ENCRYPTED 0x800u
#define QC_FEATURE_MASKED 0x1000u
#define QC_FEATURE_EMV_FALLBACK 0x2000u
#define QC_FEATURE_FALLBACK_ALLOWED 0x4000u
#define QC_FEATURE_CID_40 0x8000u
#define QC_FEATURE_DISCRETIONARY 0x10000u

/* Refusal bits (standin and tab). */
#define QC_STORE_RESULT_NOTALLOWED 0x1u
#define QC_STORE_RESULT_ODA_NOTPERFORMED 0x2u
#define QC_STORE_RESULT_ONLINEPIN 0x4u
#define QC_STORE_RESULT_PIN_REQUIRED_NOPEDBROKEN 0x8u
#define QC_STORE_RESULT_PIN_REQUIRED_PEDNOTENTERED 0x10u
#define QC_STORE_RESULT_CVM_FAILED 0x20u
#define QC_STORE_RESULT_CVM_UNRECOGNIZED 0x40u
#define QC_STORE_RESULT_ELECTRON 0x80u
#define QC_STORE_RESULT_CONTACTLESS 0x100u
#define QC_STORE_RESULT_FALLBACK 0x200u
#define QC_STORE_RESULT_SERVICE_2 0x400u
#define QC_STORE_RESULT_NOT_CREDIT 0x800u
#define QC_STORE_RESULT_ICC_DATA_MISSING 0x1000u
#define QC_STORE_RESULT_SDA_FAILED 0x2000u
#define QC_STORE_RESULT_DDA_FAILED 0x4000u
#define QC_STORE_RESULT_CDA_FAILED 0x8000u
#define QC_STORE_RESULT_SDA_SELECTED 0x10000u
#define QC_STORE_RESULT_APP_EXPIRED 0x20000u
#define QC_STORE_RESULT_APP_NOT_EFFECTIVE 0x40000u
#define QC_STORE_RESULT_EXCEPTION_FILE 0x80000u
#define QC_STORE_RESULT_SERVICE_NOT_ALLOWED 0x100000u
#define QC_STORE_RESULT_PIN_TRY_EXCEEDED 0x200000u
#define QC_STORE_RESULT_OFFLINE_LIMIT_EXCEEDED 0x400000u
#define QC_STORE_RESULT_EXPIRED 0x800000u

/* Cardholder verification (QC_card_emv_cvm) and its receipt word. */
#define QC_CVM_UNKNOWN 0   /* "unknown" when the chip data held 9F34, else none */
#define QC_CVM_SIG 1       /* "sig" */
#define QC_CVM_PIN 2       /* "pin" (offline) */
#define QC_CVM_PINSIG 3    /* "pinsig" */
#define QC_CVM_NONE 4      /* "none" */
#define QC_CVM_ONLINEPIN 5 /* "pin" */
#define QC_CVM_SKIPPED 6   /* "skipped" */
#define QC_CVM_CDCVM 7     /* "cdcvm" */

/* Cryptogram types. */
#define QC_CRYPTOGRAM_NONE 0
#define QC_CRYPTOGRAM_AAC 1
#define QC_CRYPTOGRAM_TC 2
#define QC_CRYPTOGRAM_ARQC 3

/* Account types (INTERAC). */
#define QC_ACCOUNT_NONE 0
#define QC_ACCOUNT_CHEQUING 1
#define QC_ACCOUNT_SAVINGS 2
#define QC_ACCOUNT_FLASH 3

/* Full construction from a request dictionary.  tables may be NULL (no card
 * type then, except from the request's own rules).  tz is reserved: pass
 * NULL (local time).  Result 0, or a code of common.h with the message in
 * err and *out NULL. */
QC_API int QC_card_create(QC_card_t **out, const QC_binranges_t *tables, const Q_hash_dict_t *request,
                          const void *tz, char *err, size_t errlen);
/* From raw track data; masked marks an account masked in the data. */
QC_API int QC_card_create_trackdata(QC_card_t **out, const QC_binranges_t *tables, const char *trackdata,
                                    bool masked, char *err, size_t errlen);
/* From a keyed account number. */
QC_API int QC_card_create_account(QC_card_t **out, const QC_binranges_t *tables, const char *account,
                                  bool masked, char *err, size_t errlen);
QC_API void QC_card_destroy(QC_card_t *card);
/* Wipes account, account_track1, track1, track2, svccode, svccode_track1. */
QC_API void QC_card_clear_sensitive(QC_card_t *card);
/* Applies later chip data (the second generate-AC answer): TVR, TSI, CVM,
 * cryptogram; 1 for a NULL card or text, 6 when the TLV does not parse or
 * the TVR is not five bytes.  With tables and an account the card type is
 * determined again. */
QC_API int QC_card_emv_update_icc(QC_card_t *card, const QC_binranges_t *tables, const char *tlv);

/* Text accessors: a pointer into the card, NULL for an empty field or a
 * NULL card. */
QC_API const char *QC_card_account(const QC_card_t *card);
QC_API const char *QC_card_account_track1(const QC_card_t *card);
QC_API const char *QC_card_track1(const QC_card_t *card);
QC_API const char *QC_card_track2(const QC_card_t *card);
QC_API const char *QC_card_svccode(const QC_card_t *card);
QC_API const char *QC_card_svccode_track1(const QC_card_t *card);
QC_API const char *QC_card_expdate(const QC_card_t *card);
QC_API const char *QC_card_expdate_track1(const QC_card_t *card);
QC_API const char *QC_card_cardholdername(const QC_card_t *card);
QC_API const char *QC_card_language(const QC_card_t *card);
QC_API const char *QC_card_parse_warnings(const QC_card_t *card);
QC_API const char *QC_card_emv_aid(const QC_card_t *card);
/* Numbers (0 for a NULL card). */
QC_API uint32_t QC_card_features(const QC_card_t *card);
QC_API uint32_t QC_card_cardtype(const QC_card_t *card);
QC_API uint32_t QC_card_pclevel(const QC_card_t *card);
QC_API uint32_t QC_card_account_type(const QC_card_t *card);
QC_API uint32_t QC_card_emv_cvm(const QC_card_t *card);
QC_API uint32_t QC_card_emv_cryptogram_type(const QC_card_t *card);
/* Refusal bits, 0 meaning allowed (1 for a NULL card). */
QC_API uint32_t QC_card_can_standin(const QC_card_t *card);
QC_API uint32_t QC_card_can_tab(const QC_card_t *card);
/* Dictionaries owned by the card (NULL for a NULL card; meta NULL when no
 * BIN entry data matched). */
QC_API Q_hash_dict_t *QC_card_rcpt(const QC_card_t *card);
QC_API Q_hash_dict_t *QC_card_meta(const QC_card_t *card);

/* New masked copy (Q_free) or NULL for an empty account.  The characters
 * between the keep_first first and keep_last last are replaced by fill.
 * When keep_first + keep_last would leave nothing masked, only the last four
 * are kept (fewer for short accounts: at least one character is always
 * masked). */
QC_API char *QC_card_account_masked(const char *account, char fill, size_t keep_first, size_t keep_last);
/* The last four characters (the whole text when shorter); NULL for NULL. */
QC_API const char *QC_card_account_last4(const char *account);
/* Whether the card's AID is a US common debit AID. */
QC_API bool QC_card_is_common_debit(const QC_card_t *card);

/* Card numbers in free text.  QC_pan_brand: the card type (VISA, MC, AMEX,
 * DISC, DINERS, JCB, CUP, SWITCH for Maestro, OTHER for Mir) of len digits
 * that pass the Luhn check, start with an issuer prefix of that brand and
 * have a length the brand issues (13 to 19); 0 for anything else.
 * QC_pan_mask_text: in text (len bytes, need not end in NUL), every card
 * number QC_pan_brand accepts keeps its first six and last four digits, the
 * digits between become fill ('*' for NUL).  A card number is any window of
 * 13 to 19 digits inside a run of digits, or whole groups of three or more
 * digits split by single blanks or single dashes ("4111 1111 1111 1111",
 * "3714-496353-98431"; one kind of separator per number).  Answers how many
 * numbers were masked.  Allocates nothing and takes no lock, so a signal
 * handler may call it. */
QC_API uint32_t QC_pan_brand(const char *digits, size_t len);
QC_API size_t QC_pan_mask_text(char *text, size_t len, char fill);
/* The most text one card number can span in QC_pan_mask_text: 19 digits in
 * at most six groups, so five separators.  A text cut within this distance
 * of a number may hide it from the mask: mask with that much more text,
 * then cut. */
#define QC_PAN_TEXT_MAX 24

/* Names.  to_str writes groups as ALL, ALLCREDIT, USDEBIT, ALLDEBIT,
 * ALLGIFT, ALLOTHER; any other value as "UNKNOWN".  from_str reads every
 * name and group any case, "USDEBIT" and "USDEBT" both, "ALLEBT" as EBT;
 * anything else (and NULL) as 0. */
QC_API const char *QC_cardtype_to_str(uint32_t cardtype);
QC_API uint32_t QC_cardtype_from_str(const char *name);
QC_API const char *QC_pclevel_to_str(uint32_t pclevel);
QC_API uint32_t QC_pclevel_from_str(const char *text);
/* The texts of the set refusal bits joined with "; " (Q_free). */
QC_API char *QC_store_result_to_str(uint32_t bits);

Q_END_DECLS

#endif
