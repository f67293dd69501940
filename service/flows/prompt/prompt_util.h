/* What the prompt flows share: the terminal texts in the customer's
 * language, the ends of a prompt that did not succeed, the machine and its
 * three states, and money as text. */
#ifndef ORDANEL_FLOWS_PROMPT_PROMPT_UTIL_H
#define ORDANEL_FLOWS_PROMPT_PROMPT_UTIL_H

#include "flows/device/flow_device.h"
#include "flows/flow_util.h"
#include "flows/prompt/flow_prompt.h"

#include "core/devices.h"
#include "core/shared.h"
#include "core/txn.h"

#include <corlane/text.h>

#include <cinttypes>
#include <cstdio>
#include <string>

namespace ordanel::flow::prompt {

using device::DevResult;
using device::wait_device;

/* The entry mark of a contactless read (entry_flags). */
inline constexpr uint32_t ENTRY_CONTACTLESS = 0x40;

/* Terminal text id in the customer's language (English unless 1 to 4). */
inline std::string display_text(o_txn_t *txn, int id) {
    int lang = o_get_customer_language(txn);
    const char *t = o_get_display_message_of(lang, id);
    if (t == nullptr) {
        t = QD_msg_to_string(lang >= O_LANG_FR && lang <= O_LANG_IT ? lang : O_LANG_EN, id);
    }
    return t != nullptr ? t : "";
}

inline const char *req(o_txn_t *txn, const char *key) {
    return txn->request != nullptr ? Q_hash_dict_get(txn->request, key) : nullptr;
}

inline bool caps(const o_txn_t *txn, uint32_t bits) {
    return (txn->device_caps & bits) != 0;
}

/* The call could not be queued: "<what>: <result name>", error. */
inline int refused(o_txn_t *txn, const char *what, QD_result_t rc) {
    o_txn_set_result(txn, O_ERR_DEVICE_ERROR, "%s: %s", what, QD_result_to_str(rc));
    return Q_SM_ERROR;
}

inline int canceled(o_txn_t *txn) {
    o_txn_set_result(txn, O_ERR_CANCELED, "Canceled");
    return Q_SM_ERROR;
}

inline int timed_out(o_txn_t *txn, const char *text) {
    o_txn_set_result(txn, O_ERR_TIMEOUT, "%s", text);
    return Q_SM_ERROR;
}

/* "<what>: (<error>) <detail>": the error is the dictionary's "error" or
 * the code's name, the detail the dictionary's "error" again or, without
 * one, the same text. */
inline int failed(o_txn_t *txn, const char *what, const DevResult &r) {
    std::string first = r.error();
    const char *e = r.get("error");
    std::string second = !Q_str_isempty(e) ? e : first;
    o_txn_set_result(txn, O_ERR_DEVICE_ERROR, "%s: (%s) %s", what, first.c_str(), second.c_str());
    return Q_SM_ERROR;
}

/* The ends every prompt shares when it did not succeed. */
inline int not_done(o_txn_t *txn, const DevResult &r, const char *timeout_text, const char *failure) {
    switch (r.code) {
    case QD_RESULT_CANCEL:
        return canceled(txn);
    case QD_RESULT_TIMEOUT:
        return timed_out(txn, timeout_text);
    default:
        return failed(txn, failure, r);
    }
}

/* Merges the whole device dictionary into the card-data store. */
inline void merge_card_data(o_txn_t *txn, DevResult &r) {
    Q_hash_dict_t *d = r.res;
    r.res = nullptr;
    if (d != nullptr) {
        o_enc_dict_merge_dict(&txn->card_data, d);
    }
}

#define THREE_STATES(S)                                                                                      \
    S(Request, 1)                                                                                            \
    S(AwaitDevice, 2)                                                                                        \
    S(Process, 3)
Q_SM_STATES(ThreeStates, THREE_STATES)
#undef THREE_STATES

/* Request, wait and process: the first two in the machine's stage, the
 * last in stage 0.  A flow that adds states after them names all its states
 * (names). */
inline Q_state_machine_t *three_states(uint64_t stage, const char *name, const char *d1, const char *d2,
                                       const char *d3, Q_state_machine_cb request, Q_state_machine_cb process,
                                       Q_state_machine_namer names = ThreeStates::name) {
    Q_state_machine_t *sm = machine(name, names, Q_SM_FLAG_FLOW, stage);
    add(sm, ThreeStates::Request, stage, d1, request);
    add(sm, ThreeStates::AwaitDevice, stage, d2, wait_device);
    add(sm, ThreeStates::Process, d3, process);
    return sm;
}

/* Cents as "units.cc"; the sign is written apart, so -5 is "-0.05". */
inline std::string money(int64_t cents) {
    char buf[32];
    o_txn_format_cents(cents, buf, sizeof buf);
    return buf;
}

/* A whole number of cents written with digits only, no sign. */
inline bool digits_only(const char *s) {
    if (Q_str_isempty(s)) {
        return false;
    }
    for (const char *p = s; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9') {
            return false;
        }
    }
    return true;
}

/* Post callback of an inserted sub-flow whose end is the outer flow's. */
inline int sub_end(void *, int sub_status, uint64_t *) {
    return sub_status;
}

} // namespace ordanel::flow::prompt

#endif
