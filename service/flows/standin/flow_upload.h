/* The upload of stored transactions: "Sending transactions" (o_standin=send)
 * starts it; "Send stored transactions" runs on an upload transaction and
 * sends the stored rows one at a time on the stored-transaction connection,
 * keeps each final answer as a stored response and removes the row, or
 * unlocks it for a later run.
 *
 * A row is locked (last_send_ts) in the same database transaction that
 * picks it, before it goes out; the lock is lifted only after the answer is
 * stored or judged not final.  A service killed in between leaves the row
 * locked for O_STORED_LOCK_S seconds, after which it is sent again and the
 * payment server answers DUPL with the first ttid, which is stored like any
 * final answer: each stored transaction reaches the server's books once. */
#ifndef ORDANEL_FLOWS_STANDIN_FLOW_UPLOAD_H
#define ORDANEL_FLOWS_STANDIN_FLOW_UPLOAD_H

#include <corlane/dict.h>
#include <corlane/sm.h>

#include <cstdint>
#include <functional>
#include <string>

/* Seconds the payment server is given to answer an upload (its "timeout"),
 * and the most the upload waits for that answer from its send, connecting
 * included: an exchange not answered by then counts as unanswered. */
constexpr uint64_t O_UPLOAD_SEND_TIMEOUT_S = 30;

/* "Sending transactions" */
Q_state_machine_t *o_create_state_machine_store_tran_send_maybe(void);
/* "Send stored transactions" (data: the o_uptxn_t) */
Q_state_machine_t *o_create_state_machine_store_tran_send(void);

/* What becomes of a stored transaction after its answer. */
enum o_upload_verdict {
    O_UPLOAD_STORE = 1,   /* final: keep the answer, remove the row */
    O_UPLOAD_KEEP = 2,    /* not final, not retryable now: unlock, try in a later run */
    O_UPLOAD_EXCLUDE = 3, /* unlock, and none of the user's rows again in this run */
};

struct o_upload_decision {
    o_upload_verdict verdict = O_UPLOAD_KEEP;
    /* the server refused the user's credentials: forget the cached ones */
    bool drop_password = false;
    /* the answer needs a person to look at it (logged as a warning) */
    bool manual = false;
};

/* The reply decision: send_status as the connection callback left it (1
 * reply, 2 table reply, 5 failure) and the reply's pairs (may be NULL).
 * Texts compare without regard to case and by prefix.  A DUPL and an
 * approval (the one reading's AUTH or SUCCESS) are final whatever hint
 * they carry: sent again, an approval would be charged again; one whose
 * msoft_code is not INT_SUCCESS is stored all the same, marked manual. */
o_upload_decision o_upload_reply_decision(int send_status, const Q_hash_dict_t *response);

/* Every line the upload logs itself, besides the service log (the money
 * lines of its rows are the record's, o_money_stored_note).  Tests only:
 * production never sets it; a test that does sets nullptr when it ends. */
void o_upload_set_log_hook(std::function<void(uint32_t tag, const std::string &line)> hook);

#endif
