/* Request key validation.
 *
 * Before a request runs, the dispatcher hands its request dictionary to
 * ac_validate.  The request's action ("o_action", with "o_tab", "o_standin"
 * or "o_sysinfo" for the grouped actions, all compared without regard to
 * case) picks one validator; the validator checks only the keys it knows:
 * required keys, keys that must come together, value patterns, length
 * limits and lists of allowed words.  The first violation ends the check and
 * its message is written into the caller's buffer.  Requests whose action has
 * no validator pass unchecked.
 *
 * A key counts as present when the request holds it, even with an empty
 * value.  Values are checked with their stored length, so a value holding a
 * NUL byte never passes a pattern or a word list on its first part alone.
 *
 * Messages (the caller's buffer is filled with snprintf; a long value is cut
 * to the buffer's size):
 *   "Missing required key: '<key>'"
 *   "'<need>' must be specified with '<given>'"
 *   "'<key>' validation failure: <reason>"
 *   "Length error '<key>' maximum length <n>"
 *   "Length error: '<key>' minimum length <n>"
 *   "'<key>' has invalid value: '<value>'"
 *   "Failed to compile pattern for ('<validator>') key '<key>'"   (init)
 *
 * Patterns are compiled once by ac_validate_init, one per pair of validator
 * and key, and must match the whole value.  They are written with possessive
 * quantifiers so that a match never gives characters back: each accepts
 * exactly the values of its plain form (shown below) but costs one pass over
 * the value, so a value of many megabytes is checked in linear time and
 * without deep backtracking state.
 *   o_up_amount                          -?\d+(\.\d{0,2})?
 *   amount, cashbackamount               \d*(\.\d{0,2})?
 *   examount, surchargeamount,
 *   o_tipeligibleamount                  \d+(\.\d{0,2})?
 *   tax                                  (?i)NT|\d*(\.\d{0,2})?
 *   o_foodamount                         (?i)maybe|\d+(\.\d{0,2})?
 *   laneid, timestamp, timeout, ptrannum \d+   (ptrannum: digits only)
 *   account                              \d{4}
 *   expdate                              (0[1-9]|1[0-2])\d{2}
 *   o_device                             (?i)(HID|USB|SDK)(:?|:.*)|
 *                                        (SER|MFI|BT|BLE|BLESRV|IP|TLS|IPCLIENT):.+
 *                                        (written from the device library's
 *                                        table of location kinds)
 *   o_b64data                            [a-zA-Z0-9+/LF]+={0,2}LF*   (LF: line feed)
 *
 * o_flags: the value is split at '|' and every element, with spaces, tabs,
 * CRs and LFs around it removed (the blanks the flag parser removes), must
 * be one of the 17 flag names, compared without regard to case as the flag
 * parser does.  An empty element (as in "NOTIP||CVV" or "NOTIP|") is not a
 * flag name and fails; only an empty value as a whole passes.
 *
 * Threads: between ac_validate_init and ac_validate_deinit the module's
 * tables are only read, so ac_validate may run on several event threads at
 * once without a lock.  Init and deinit run on the start-up thread while no
 * request can arrive.  Called before init (or after deinit), ac_validate
 * refuses every request with "Request validation is not initialised".
 */
#ifndef ORDANEL_COMM_AC_VALIDATE_H
#define ORDANEL_COMM_AC_VALIDATE_H

#include <corlane/common.h>
#include <corlane/dict.h>
#include <corlane/regex.h>

Q_BEGIN_DECLS

/* Size of a message buffer that holds every message whole.  The longest
 * fixed message (a bad o_device) is 260 bytes; values quoted in a message
 * are cut to fit. */
#define AC_VALIDATE_MSG_SIZE 512

/* Builds the validator map and compiles every pattern.  False, with the
 * message in err, when a pattern does not compile; nothing is kept then.
 * A second call while initialised answers true and changes nothing. */
bool ac_validate_init(char *err, size_t errlen);
/* Destroys the compiled patterns and the map.  Safe to call twice. */
void ac_validate_deinit(void);
/* True when the request may run.  err may be NULL (the message is lost). */
bool ac_validate(const Q_hash_dict_t *request, char *err, size_t errlen);

/* ---- internal, shared with the tests -------------------------------------- */

/* The pattern text compiled for a key, or NULL for a key without one. */
const char *ac_validate_pattern_text(const char *key);
/* Compiles a pattern for (validator, key); NULL with the init failure
 * message in err when it does not compile. */
Q_re_t *ac_validate_compile(const char *validator, const char *key, const char *text, char *err,
                            size_t errlen);

Q_END_DECLS

#endif
