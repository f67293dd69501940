/* What the money record's own files share (txn_money_*.cpp); no other part
 * of the service includes it. */
#ifndef ORDANEL_CORE_TXN_MONEY_INTERNAL_H
#define ORDANEL_CORE_TXN_MONEY_INTERNAL_H

#include "core/txn_money.h"

#include <cstdint>
#include <string>

namespace o_money_in {

/* o_flowflags' REVERSED bit (as o_flowflags_to_str reads it). */
constexpr uint32_t kFlowReversed = 0x2;

/* A value of the request (the server request's first). */
const char *req(const o_txn_t *txn, const char *key);
const char *oid(const o_txn_t *txn);
/* A line of the money log, under the request's o_id. */
void money_line(uint32_t level, const o_txn_t *txn, const std::string &text);
std::string fmt(const char *format, const char *a = "", const char *b = "", const char *c = "",
                const char *d = "");
/* What the payment server's records find a request by. */
std::string found_by(const o_txn_t *txn);
extern void (*fault_handler)(const char *what);
/* What ended the request, a cancel mark counted. */
o_money_cause_t cause_of(const o_txn_t *txn);
/* The table's row for the request as it stands. */
o_money_row_t row_of(const o_txn_t *txn);
/* A card payment (a sale on a terminal, a tab), whose answer the record
 * writes whole; a passthrough hands back what the server answered. */
bool card_payment(const o_txn_t *txn);
/* An illegal change of the record: logged at ERROR, the fault handler
 * told, and the answer unknown from then on. */
void fault(o_txn_t *txn, const std::string &what);

} // namespace o_money_in

#endif
