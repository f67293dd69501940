/* BIN range tables: account-number ranges with their card type and
 * purchase-card level, "global" BIN rows with extra per-range data, and the
 * RID/AID rows of chip applications.
 *
 * A table may chain to a parent table (not owned).  Lookups the table cannot
 * answer fall back to its ancestors as described per function.
 *
 * Range text: entries separated by ";" or newlines, each
 *     card_min[-card_max]:len_min[-len_max]:cardtype:pclevel
 * Blanks, tabs and carriage returns are ignored; "#" starts a comment running
 * to the end of the line.  An empty lengths part means 12-20; a missing
 * len_max equals len_min; lengths are 6..30.  card_min is extended with "0"
 * and card_max with "9" to ten digits (longer bounds keep their first ten).
 * Card type names (any case): VISA MC DISC CUP DINERS AMEX CB JCB GIFT
 * VISADEBIT MCDEBIT OTHERDEBIT DEBIT(=OTHERDEBIT) EBT INTERAC SWITCH VISADS
 * BML; an empty type takes the caller's default.  PC level: empty, 0, 1, 2.
 * A text is all or nothing: the first bad entry discards it.
 *
 * Entries: every entry is kept, nested ranges included; only an entry with
 * the same bounds and the same lengths as one already present is a
 * duplicate and is not added again (the first one stays).  Lists are kept
 * sorted by card_min ascending, then card_max descending (wider first), then
 * len_min, then len_max.
 *
 * Matching an account in one list: the key is the account's first ten
 * digits (extended with "0"), its length the account's length.  An entry
 * matches when card_min <= key <= card_max and len_min <= length <= len_max.
 * Among matches the narrowest range (card_max - card_min) wins, then the
 * narrower length span, then the earlier entry in list order.  A masked
 * account is matched on its first six digits: an entry matches when its
 * bounds, cut to six digits, enclose them; entries that cover all of the
 * six-digit block are preferred to entries covering only part of it.
 * An account whose key characters are not digits matches nothing.
 * A lookup costs O(log n) plus the number of entries that contain the key.
 *
 * Tables are not locked: adding, clearing and attaching need exclusive
 * access; lookups, counts and dumps may run from several threads at once.
 */
#ifndef PANVY_BINRANGES_H
#define PANVY_BINRANGES_H

#include <panvy/common.h>

Q_BEGIN_DECLS

typedef struct QC_binranges QC_binranges_t;

/* Creation.  Result 0 or an error code of common.h; on failure *out is NULL
 * and the message is in err.  NULL or empty texts are skipped.  A NULL out
 * gives 1. */
QC_API int QC_binranges_create(QC_binranges_t **out, const char *ranges, const char *pclevel,
                               const char *raid, char *err, size_t errlen);
/* The global CSV text (allocated with malloc; may be NULL) is handed over:
 * the tables free it with Q_free() in every case, failures included. */
QC_API int QC_binranges_create_global(QC_binranges_t **out, char *global_csv, size_t len, const char *raid,
                                      char *err, size_t errlen);
/* NULL or empty paths are skipped; a readable empty file is skipped too.
 * A file that cannot be read fails with the code of its table and a message
 * that names it. */
QC_API int QC_binranges_create_from_files(QC_binranges_t **out, const char *ranges_path,
                                          const char *pclevel_path, const char *raid_path, char *err,
                                          size_t errlen);
QC_API int QC_binranges_create_global_from_files(QC_binranges_t **out, const char *global_path,
                                                 const char *raid_path, char *err, size_t errlen);
/* New empty tables whose parent is parent (may be NULL). */
QC_API QC_binranges_t *QC_binranges_create_child(const QC_binranges_t *parent);
/* Sets (or with NULL clears) the parent.  False for NULL tables or when the
 * parent chain would come back to the tables themselves. */
QC_API bool QC_binranges_attach_parent(QC_binranges_t *t, const QC_binranges_t *parent);
/* Frees the tables (never the parent).  NULL is fine. */
QC_API void QC_binranges_destroy(QC_binranges_t *t);

/* Adding.  True on success; false with the message in err and the tables
 * unchanged. */
QC_API bool QC_binranges_add_range(QC_binranges_t *t, const char *text, uint32_t default_cardtype, char *err,
                                   size_t errlen);
QC_API bool QC_binranges_add_pclevel(QC_binranges_t *t, const char *text, uint32_t default_cardtype,
                                     char *err, size_t errlen);
/* The _file variants fail naming the file when it cannot be read. */
QC_API bool QC_binranges_add_range_file(QC_binranges_t *t, const char *path, uint32_t default_cardtype,
                                        char *err, size_t errlen);
QC_API bool QC_binranges_add_pclevel_file(QC_binranges_t *t, const char *path, uint32_t default_cardtype,
                                          char *err, size_t errlen);
/* Global CSV: comma separated, double quotes, header row; column "binrange"
 * holds the entry, every other non-empty cell goes into the entry's data
 * under the column name when it begins "card_" (any case), else under
 * "card_" + column name.  The text (malloc'd, may be NULL) is handed over and
 * freed with Q_free() in every case. */
QC_API bool QC_binranges_add_global(QC_binranges_t *t, char *text, size_t len, uint32_t default_cardtype,
                                    char *err, size_t errlen);
QC_API bool QC_binranges_add_global_file(QC_binranges_t *t, const char *path, uint32_t default_cardtype,
                                         char *err, size_t errlen);
/* RID/AID CSV: the key is the first non-empty of columns "id", "rid_or_aid",
 * "aid" (hex); columns "cardtype", "display_name", "is_contactless",
 * "fallback_allowed", "commondebit_always_debit".  True words (any case):
 * 1, t, true, y, yes, on.  Rows are numbered from 1 after the header in
 * messages.  Rows keep the order in which their keys first appeared. */
QC_API bool QC_binranges_add_raid(QC_binranges_t *t, const char *text, char *err, size_t errlen);
QC_API bool QC_binranges_add_raid_file(QC_binranges_t *t, const char *path, char *err, size_t errlen);

/* Clearing the table's own lists (never the parent's).  clear_range and
 * clear_global also reset the supported types. */
QC_API void QC_binranges_clear_range(QC_binranges_t *t);
QC_API void QC_binranges_clear_pclevel(QC_binranges_t *t);
QC_API void QC_binranges_clear_global(QC_binranges_t *t);
QC_API void QC_binranges_clear_raids(QC_binranges_t *t);
/* Counts over the table and all its ancestors. */
QC_API size_t QC_binranges_num_ranges(const QC_binranges_t *t);
QC_API size_t QC_binranges_num_pclevel(const QC_binranges_t *t);
QC_API size_t QC_binranges_num_global(const QC_binranges_t *t);
QC_API size_t QC_binranges_num_raids(const QC_binranges_t *t);

/* Supported types: Interac 0x20000, EBT 0x8000, debit 0x3800.  The queries
 * are true when the table or any ancestor has the bit (any debit bit). */
QC_API void QC_binranges_set_supports_interac(QC_binranges_t *t, bool on);
QC_API void QC_binranges_set_supports_ebt(QC_binranges_t *t, bool on);
QC_API void QC_binranges_set_supports_debit(QC_binranges_t *t, bool on);
QC_API bool QC_binranges_supports_interac(const QC_binranges_t *t);
QC_API bool QC_binranges_supports_ebt(const QC_binranges_t *t);
QC_API bool QC_binranges_supports_debit(const QC_binranges_t *t);

/* Card type of an account and/or AID.  With an AID, the first table of the
 * chain (the table, then its ancestors) that knows the AID is used and the
 * result is 0 when none does.  The account is looked up in that table
 * (global list first unless masked, then ranges) and, failing that, in each
 * of its ancestors in turn.  A US common debit AID or a common debit type
 * resolve as follows: a common debit AID takes the account's type when it
 * has one; any other AID whose row says OTHERDEBIT becomes VISADEBIT or
 * MCDEBIT when its RID row or the account says VISA or MC, else OTHERDEBIT.
 * *data (may be NULL) receives the matching entry's data dictionary, owned
 * by the tables, or NULL. */
QC_API uint32_t QC_binranges_cardtype(const QC_binranges_t *t, const char *account, bool masked,
                                      const char *aid, Q_hash_dict_t **data);
/* PC level: for the table and then each ancestor, the global list (unless
 * masked) and then the pclevel list; the first match's level, else 0. */
QC_API uint32_t QC_binranges_pclevel(const QC_binranges_t *t, const char *account, bool masked);
/* Type of the RID/AID rows of this table only.  Without all: an id of at
 * most ten characters answers its RID row; a longer id the first AID row
 * (in row order) whose key begins the id, else its RID row.  With all: the
 * union of every row that begins the id (for a ten-character id, every row
 * of that RID). */
QC_API uint32_t QC_binranges_cardtype_from_raid(const QC_binranges_t *t, const char *id, bool all);
/* Display name (contact or contactless) of the AID's row, else of its RID's
 * row; NULL when empty.  This table only; the pointer lives as long as the
 * row. */
QC_API const char *QC_binranges_raid_display_name(const QC_binranges_t *t, const char *aid, bool contactless);
/* Whether EMV fallback is allowed for a card type (this table's AID rows of
 * that type: true when any says yes, false when all say no; without such
 * rows a table that supports debit answers for OTHERDEBIT, else false). */
QC_API bool QC_binranges_cardtype_fallback_allowed(const QC_binranges_t *t, uint32_t cardtype);
/* 1 when a US common debit AID's row (or its RID's) is marked always-debit. */
QC_API int QC_binranges_commondebit_always_debit(const QC_binranges_t *t, const char *aid);

/* Range text helpers that need no table. */
QC_API bool QC_binranges_validate_range(const char *text, char *err, size_t errlen);
QC_API uint32_t QC_binranges_cardtype_from_range(const char *text, const char *account,
                                                 uint32_t default_cardtype, bool masked);
/* Fields of the first entry of the text; false when the text does not
 * parse.  Any out pointer may be NULL. */
QC_API bool QC_binranges_range_data(const char *text, uint32_t default_cardtype, uint64_t *card_min,
                                    uint64_t *card_max, uint32_t *len_min, uint32_t *len_max,
                                    uint32_t *cardtype);
/* Fields of the entry at index of the ranges list in list order; indexes
 * past the end continue into the parent's list.  False past the last. */
QC_API bool QC_binranges_range_data_at(const QC_binranges_t *t, size_t index, uint64_t *card_min,
                                       uint64_t *card_max, uint32_t *len_min, uint32_t *len_max,
                                       uint32_t *cardtype);

/* Dumps: new text (Q_free) or NULL when there is nothing to write.  The
 * table's own entries come first, then each ancestor's.  Entry form: bounds
 * with trailing (0, 9) digit pairs dropped but at least one digit kept,
 * ":" lengths, ":" type name, ":" PC level when not 0; one entry a line. */
QC_API char *QC_binranges_dump_ranges(const QC_binranges_t *t);
/* Entries with PC level 0 are left out. */
QC_API char *QC_binranges_dump_pclevel(const QC_binranges_t *t);
/* CSV with "binrange" and one column per data key (in first-seen order). */
QC_API char *QC_binranges_dump_global(const QC_binranges_t *t);
/* CSV with id, type, cardtype, is_contactless, fallback_allowed,
 * display_name, commondebit_always_debit; one row for the contact and one
 * for the contactless side of each key that has them.  fallback_allowed is
 * written "yes", "no" or empty so that it reads back the same. */
QC_API char *QC_binranges_dump_raids(const QC_binranges_t *t);

Q_END_DECLS

#endif
