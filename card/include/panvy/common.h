/* libpanvy: card data parsing and card classification by BIN ranges.
 *
 * Shared definitions of the card library.  Every exported function is a plain
 * C function over an opaque record; no C++ exception leaves the library and
 * it never logs.  Functions answer result codes (0 success) or booleans;
 * messages go into a caller's buffer (a NULL buffer or size 0 is allowed: the
 * message is then dropped).  Texts returned as new strings are freed with
 * Q_free() of corlane.
 */
#ifndef PANVY_COMMON_H
#define PANVY_COMMON_H

#include <corlane/common.h>
#include <corlane/dict.h>

#define QC_API __attribute__((visibility("default")))

/* Result codes of the constructors. */
#define QC_OK 0
#define QC_ERR_INVALID_USE 1     /* null argument, empty input */
#define QC_ERR_ACCOUNT_INVALID 2 /* account length outside 8..40, or non-digits */
#define QC_ERR_AID_MISSING 3
#define QC_ERR_AID_SHORT 4
#define QC_ERR_TRACK 5 /* track data and masked-data errors */
#define QC_ERR_ICC 6   /* chip TLV or TVR errors */
#define QC_ERR_NO_ACCOUNT 7
#define QC_ERR_EXPDATE 8
#define QC_ERR_RANGES 9   /* range text failed */
#define QC_ERR_GLOBAL 10  /* global CSV failed */
#define QC_ERR_PCLEVEL 11 /* pclevel text failed */
#define QC_ERR_RAID 12    /* RID/AID CSV failed */

/* Card types: one bit each. */
#define QC_CARDTYPE_UNKNOWN 0x0u
#define QC_CARDTYPE_VISA 0x1u
#define QC_CARDTYPE_MC 0x2u
#define QC_CARDTYPE_AMEX 0x4u
#define QC_CARDTYPE_DISC 0x8u
#define QC_CARDTYPE_DINERS 0x10u
#define QC_CARDTYPE_CB 0x20u
#define QC_CARDTYPE_JCB 0x40u
#define QC_CARDTYPE_SWITCH 0x80u
#define QC_CARDTYPE_BML 0x100u
#define QC_CARDTYPE_GIFT 0x200u
#define QC_CARDTYPE_OTHER 0x400u
#define QC_CARDTYPE_VISADEBIT 0x800u
#define QC_CARDTYPE_MCDEBIT 0x1000u
#define QC_CARDTYPE_OTHERDEBIT 0x2000u
#define QC_CARDTYPE_VISADS 0x4000u
#define QC_CARDTYPE_EBT 0x8000u
#define QC_CARDTYPE_CHECK 0x10000u
#define QC_CARDTYPE_INTERAC 0x20000u
#define QC_CARDTYPE_CUP 0x40000u
#define QC_CARDTYPE_PAYPALEC 0x80000u
#define QC_CARDTYPE_ACH 0x100000u
/* Groups. */
#define QC_CARDTYPE_ALL 0x1fffffu
#define QC_CARDTYPE_ALLCREDIT 0x401ffu
#define QC_CARDTYPE_USDEBIT 0x3800u
#define QC_CARDTYPE_ALLDEBIT 0x27800u
#define QC_CARDTYPE_ALLGIFT 0x600u
#define QC_CARDTYPE_ALLOTHER 0x180u

#endif
