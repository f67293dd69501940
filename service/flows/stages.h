/* Stage codes of the flows.
 *
 * A stage code is the number a machine or a state carries as its ndescr.
 * The status request answers the deepest running state's code as the
 * transaction's status word (o_status_from_enum: the word is the name below
 * without O_STAGE_); 0 names no stage and reads "WORKING".
 * The codes are what callers and the log see: every one has exactly one
 * name here, and the numbers never change.
 */
#ifndef ORDANEL_FLOWS_STAGES_H
#define ORDANEL_FLOWS_STAGES_H

#include <cstdint>

enum {
    /* Card entry; also the code of "Send transaction data" (a status
     * request during the send reads CARD).  2 to 8 say which interfaces the
     * terminal offers (o_status_card_from_interfaces): I insert, S swipe,
     * T tap. */
    O_STAGE_CARD = 1,
    O_STAGE_CARD_IST = 2,
    O_STAGE_CARD_IT = 3,
    O_STAGE_CARD_IS = 4,
    O_STAGE_CARD_ST = 5,
    O_STAGE_CARD_I = 6,
    O_STAGE_CARD_S = 7,
    O_STAGE_CARD_T = 8,
    O_STAGE_EMVFLOW = 9,
    O_STAGE_KEYED = 10,
    O_STAGE_PIN = 11,
    O_STAGE_CARDCLASS = 12,
    O_STAGE_TIP = 13,
    O_STAGE_CASHBACK = 14,
    O_STAGE_SIGNATURE = 15,
    /* The chip's completion of an authorised sale. */
    O_STAGE_EMVCOMPLETE = 16,
    O_STAGE_CONFIRM = 17,
    O_STAGE_CONFIRMAMOUNT = 18,
    O_STAGE_CONFIRMFOOD = 19,
    O_STAGE_CONFIRMRETRY = 20,
    O_STAGE_INPUT = 21,
    /* A request to the payment server, and the "DB Query" machine as a whole
     * (its own states run in O_STAGE_DB). */
    O_STAGE_QUORVAN = 22,
    O_STAGE_DB = 23,
    O_STAGE_REMOVECARD = 24,
    O_STAGE_REVERSAL = 25,
    /* Loading the terminal: the EMV data, the MAC and E2E keys (also the
     * key load of a tab close) and the loading data. */
    O_STAGE_DEVICELOAD = 26,
    O_STAGE_DEVICEPRINT = 27,
    O_STAGE_DEVICEOPEN = 28,
    O_STAGE_DEVICECLOSE = 29,
    O_STAGE_DEVICEREBOOT = 30,
    /* A cancel running (also what the status request answers while the
     * transaction is being cancelled). */
    O_STAGE_CANCEL = 31
};

#endif
