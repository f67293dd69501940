/* The two in-memory key stores of the service.
 *
 * MAC key store: per device serial key (trimmed serial number, ":" and the
 * device type), the PIN and MAC key pair loaded into the terminal ("first"
 * and "second" key), the pair that came before, and when the pair was last
 * set.  A MAC failure can fall back to the previous pair (revert).  Serial
 * keys compare with case.  Every lookup of a serial key without a record
 * leaves an empty record behind (set time 0).
 *
 * Password store: passwords of users who passed an online password check,
 * by user id, kept in an encrypted dictionary so that stored standin
 * transactions can later be sent in their name.  User ids are positive
 * database row ids: 0 and negative ids are refused.
 *
 * Both stores live in memory only; keys and passwords are wiped when freed.
 * Copies handed out are freed by the caller with Q_free_secret(p, (size_t)-1).
 * Every operation is safe from any thread (one mutex per store, never held
 * while calling out of the module).  The stores can be used before init
 * (they start empty); deinit forgets everything.
 */
#ifndef ORDANEL_CORE_KEYSTORE_H
#define ORDANEL_CORE_KEYSTORE_H

#include <corlane/common.h>
#include <corlane/list.h>

Q_BEGIN_DECLS

/* Seconds after which a key pair should be fetched again. */
#define MS_KEYSTORE_REFRESH_SECONDS 86400

void ms_keystore_init(void);
void ms_keystore_deinit(void);
/* For each non-empty key: the current key moves to the previous slot (the
 * old previous key is freed) and the new key becomes current.  When at
 * least one key was given the set time becomes now.  Empty serial key:
 * nothing. */
void ms_keystore_set(const char *serial_key, const char *first, const char *second);
/* Sets the asked outs (either may be NULL) to copies of the current keys
 * (NULL when none).  Outs are NULL when serial_key is empty. */
void ms_keystore_get_keys(const char *serial_key, char **first, char **second);
/* For each key with a previous one: the previous key becomes current and
 * the previous slot empties.  The outs then receive copies as
 * ms_keystore_get_keys gives them.  The set time is kept.  Needs a serial
 * key and at least one out; answers whether any key was reverted. */
bool ms_keystore_revert_keys(const char *serial_key, char **first, char **second);
void ms_keystore_remove(const char *serial_key);
/* True when the pair was set more than 86400 s ago, or never. */
bool ms_keystore_need_update(const char *serial_key);
/* New list of every serial key, in ascending byte order. */
Q_list_str_t *ms_keystore_list(void);

void pwd_keystore_init(void);
void pwd_keystore_deinit(void);
/* Stores (replaces) the password of a user; nothing for id <= 0 or an
 * empty password. */
void pwd_keystore_set(int user_id, const char *password);
bool pwd_keystore_has_pwd(int user_id);
/* A decrypted copy (Q_free_secret) or NULL. */
char *pwd_keystore_get_pwd(int user_id);
void pwd_keystore_remove(int user_id);
/* New list of the stored user ids, ascending. */
Q_list_u64_t *pwd_keystore_list(void);
/* Number of stored passwords; lock-free, may lag a concurrent change. */
size_t pwd_keystore_num_stored(void);

Q_END_DECLS

#endif
