/* Taking the card: card entry and payment on the terminal, card typing
 * (online and from the BIN ranges), the card class, and the cardrequest
 * action that reads a card without paying.
 *
 * Every builder answers a new machine that its caller owns.  The machines
 * run with the transaction as their data, on the service loop under the
 * transaction's runner_mutex; the device completion (o_devices_event_done)
 * and the payment-server and database steps wake them.
 */
#ifndef ORDANEL_FLOWS_CARD_FLOW_CARD_H
#define ORDANEL_FLOWS_CARD_FLOW_CARD_H

#include "core/shared.h"
#include "core/txn.h"
#include "flows/stages.h"

#include <corlane/sm.h>

#include <cstdint>

/* Card reject reasons (reject_reason, 1-based). */
enum {
    O_REJECT_BAD_SWIPE = 1,
    O_REJECT_BAD_TAP = 2,
    O_REJECT_BAD_TAP_2PCARD = 3,
    O_REJECT_BAD_INSERT = 4,
    O_REJECT_CHIP_CARD_SWIPED = 5,
    O_REJECT_OVER_TRAN_LIMIT_TAP = 6,
    O_REJECT_RETRY = 7,
    O_REJECT_UNSUPPORTED_CARD = 8
};

/* Entry marks besides O_ENTRY_CHIP_READ. */
enum : uint32_t {
    O_ENTRY_EMV_CAPABLE = 0x2,
    O_ENTRY_FALLBACK_ALLOWED = 0x4,
    O_ENTRY_CHIP_FAILED = 0x8,
    O_ENTRY_MAC_MS = 0x10,
    O_ENTRY_MAC_DUKPT = 0x20,
    O_ENTRY_CONTACTLESS = 0x40,
    /* read by chip or contactless (with O_ENTRY_CHIP_READ) */
    O_ENTRY_READ_KIND = 0x41
};

/* Result kinds (result_kind). */
enum { O_RESULT_KIND_NONFINANCIAL = 4 };

/* ---- card entry and payment (flows/card/flow_cardentry.cpp) ---- */

Q_state_machine_t *o_create_state_machine_cardentry(void);
Q_state_machine_t *o_create_state_machine_payment(void);
Q_state_machine_t *o_create_state_machine_payment_device(void);
Q_state_machine_t *o_create_state_machine_payment_device_continue(void);
Q_state_machine_t *o_create_state_machine_emvstartcancel(void);
Q_state_machine_t *o_create_state_machine_cardrequest(void);
/* The card wait of a payment start in ms: ordanel.cardwait seconds times
 * 1000, saturating; -1 when the setting is empty or not a number. */
int64_t o_cardentry_cardwait_ms(void);
/* The sub-flows the payment inserts for a reload and an EMV completion,
 * read when the payment's machine is built (tests put their own in). */
extern Q_state_machine_t *(*o_cardentry_load_flow)(void);
extern Q_state_machine_t *(*o_cardentry_emvcomplete_flow)(void);

/* ---- card type (flows/card/flow_cardtype.cpp) ---- */

Q_state_machine_t *o_create_state_machine_cardtype(void);
Q_state_machine_t *o_create_state_machine_cardtype_online(void);
Q_state_machine_t *o_create_state_machine_cardtype_offline(void);
/* A card-type failure: the first one since this card entry began wins.
 * The result's "code" becomes "DENY" and a server code other than
 * INT_SUCCESS goes into "msoft_code". */
void o_cardtype_set_result(o_txn_t *txn, int code, const char *server_code, const char *text);
bool o_cardtype_check_ebt_action(o_txn_t *txn);
/* 1 settled or left to the prompt, 7 no class of its own (class 1), 4
 * refused with the result set. */
int o_cardtype_process_cardclass(o_txn_t *txn, const char *server_code);
/* False after setting a failure. */
bool o_cardclass_caps_features_checks(o_txn_t *txn);
/* The verdicts on the payment server's answer and on the BIN ranges, as the
 * typing states run them: 1 go on, 4 refused, 7 done. */
int o_cardtype_online_verdict(o_txn_t *txn);
int o_cardtype_offline_verdict(o_txn_t *txn);

/* ---- card class (flows/card/flow_cardclass.cpp) ---- */

Q_state_machine_t *o_create_state_machine_cardclass(void);
/* The answer for a card that is not a payment card: "non-financial data
 * returned" with the card data, code NONFINANCIAL, result kind 4. */
void o_state_cardclass_unsupportedcard_response(o_txn_t *txn);

#endif
