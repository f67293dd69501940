// The card class: whether the card is used as credit, debit, EBT food, EBT
// cash or gift, from what the merchant accepts, the action, the terminal
// and the chip.  The cardholder is asked only when more than one class is
// left.  It also sets the card network bits, the MAC requirements and the
// standin and tab refusal reasons that later steps read.
#include "flows/card/flow_card.h"

#include "core/settings.h"
#include "flows/flow_util.h"
#include "flows/prompt/prompt_util.h"

#include <corlane/text.h>

#include <cstdlib>

namespace {

using namespace ordanel::flow::prompt;
using ordanel::flow::merch;
using ordanel::flow::X;

struct PromptRow {
    uint32_t bit;
    uint32_t cls;
};

// Scanned in this order by every look-up.
const PromptRow o_prompt_card_type_list[] = {
    {QD_CARDCLASS_CREDIT, O_CLASS_CREDIT},  {QD_CARDCLASS_DEBIT, O_CLASS_DEBIT},
    {QD_CARDCLASS_EBTFS, O_CLASS_EBT_FOOD}, {QD_CARDCLASS_EBTCB, O_CLASS_EBT_CASH},
    {QD_CARDCLASS_GIFT, O_CLASS_GIFT},      {0, 0},
};

bool has_track(o_txn_t *txn) {
    return txn->card_data != nullptr && o_enc_dict_stored_len(txn->card_data, "trackdata") > 0;
}

bool merchant_may(o_txn_t *txn, const char *action) {
    const Q_hash_dict_t *perms = merch(txn).perms;
    return perms != nullptr && Q_hash_dict_has(perms, action);
}

bool unsupported_allowed(o_txn_t *txn) {
    return (o_settings_unsupportedcard_req_type() & O_UNSUPPORTEDCARD_TXNREQ) != 0 && has_track(txn);
}

// The card typing found no type: the card data's card type is "unknown".
bool type_unknown(o_txn_t *txn) {
    if (txn->card_type == 0) {
        return true;
    }
    char *v = nullptr;
    bool unknown = txn->card_data != nullptr && o_enc_dict_get(txn->card_data, "cardtype", &v) &&
                   Q_str_caseeq(v, "unknown");
    txn_secret_free(v);
    return unknown;
}

int class_done(o_txn_t *txn, uint32_t cls) {
    txn->card_class = cls;
    return Q_SM_DONE;
}

int class_request(void *data, uint64_t *) {
    o_txn_t *txn = X(data);
    if (txn->card_class >= 2) {
        return Q_SM_DONE;
    }
    const o_merchinfo &mi = merch(txn);
    uint32_t accepted = mi.card_kinds;
    if ((txn->device_caps & QD_CAP_PIN) == 0) {
        // Debit and EBT need a PIN.
        accepted &= O_CLASS_UNTYPED | O_CLASS_CREDIT | O_CLASS_GIFT | O_CLASS_INTERAC;
    }
    uint32_t bits = 0;
    if (txn->card_class == O_CLASS_UNTYPED) {
        if ((accepted & (O_CLASS_OTHERDEBIT | O_CLASS_EBT_FOOD | O_CLASS_EBT_CASH)) == 0) {
            if (unsupported_allowed(txn)) {
                o_state_cardclass_unsupportedcard_response(txn);
            } else {
                o_txn_set_result(txn, O_ERR_CARD_NOT_SUPPORTED, "Card not supported");
            }
            return Q_SM_ERROR;
        }
        if ((accepted & (O_CLASS_OTHERDEBIT | O_CLASS_EBT_FOOD | O_CLASS_EBT_CASH | O_CLASS_GIFT)) ==
            O_CLASS_OTHERDEBIT) {
            txn->card_type = QC_CARDTYPE_OTHERDEBIT;
            return class_done(txn, O_CLASS_OTHERDEBIT);
        }
        if ((accepted & O_CLASS_GIFT) != 0 && unsupported_allowed(txn)) {
            bits |= QD_CARDCLASS_GIFT;
        }
        if ((accepted & O_CLASS_OTHERDEBIT) != 0) {
            bits |= QD_CARDCLASS_DEBIT;
        }
    }
    int pclass = txn_seam().quorvan_action_type(txn);
    if ((accepted & (O_CLASS_EBT_FOOD | O_CLASS_EBT_CASH)) != 0) {
        if (pclass == 1) {
            if (!merchant_may(txn, "ebtfssale")) {
                accepted &= ~O_CLASS_EBT_FOOD;
            }
            if (!merchant_may(txn, "ebtcbsale")) {
                accepted &= ~O_CLASS_EBT_CASH;
            }
        } else if (pclass == 2) {
            if (!merchant_may(txn, "ebtfsreturn")) {
                accepted &= ~O_CLASS_EBT_FOOD;
            }
            accepted &= ~O_CLASS_EBT_CASH;
        } else if (pclass == 3) {
            if (!merchant_may(txn, "ebtfsbalance")) {
                accepted &= ~O_CLASS_EBT_FOOD;
            }
            if (!merchant_may(txn, "ebtcbbalance")) {
                accepted &= ~O_CLASS_EBT_CASH;
            }
        }
    }
    bool skip_networks = false;
    if ((accepted & O_CLASS_EBT_FOOD) != 0) {
        if (!Q_str_isempty(req(txn, "o_foodamount")) && (pclass == 1 || pclass == 2)) {
            bits |= QD_CARDCLASS_EBTFS;
        } else if (pclass == 3) {
            bits |= QD_CARDCLASS_EBTFS;
            if ((accepted & O_CLASS_EBT_CASH) != 0) {
                bits |= QD_CARDCLASS_EBTCB;
            }
            skip_networks = true;
        }
    }
    if (!skip_networks && (accepted & O_CLASS_EBT_CASH) != 0 && (pclass == 1 || pclass == 3)) {
        bits |= QD_CARDCLASS_EBTCB;
    }
    if (txn->card_class == 0) {
        // Debit prompting of a network: the merchant takes its debit cards.
        bool mc = (txn->card_type & QC_CARDTYPE_MC) != 0;
        bool visa = (txn->card_type & QC_CARDTYPE_VISA) != 0;
        if ((mc && (mi.card_types & QC_CARDTYPE_MCDEBIT) == 0) ||
            (visa && (mi.card_types & QC_CARDTYPE_VISADEBIT) == 0)) {
            return class_done(txn, O_CLASS_CREDIT);
        }
        if ((accepted & O_CLASS_CREDIT) != 0) {
            bits |= QD_CARDCLASS_CREDIT;
        }
        if ((accepted & O_CLASS_DEBIT) != 0) {
            bits |= QD_CARDCLASS_DEBIT;
        }
    }
    if (pclass == 7) {
        return class_done(txn, O_CLASS_CREDIT);
    }
    if ((txn->device_caps & QD_CAP_CARDCLASS) != 0 && bits != 0) {
        if (txn->allowed_classes != 0) {
            uint32_t kept = 0;
            for (const PromptRow *r = o_prompt_card_type_list; r->bit != 0; ++r) {
                if ((bits & r->bit) != 0 && (txn->allowed_classes & r->cls) != 0) {
                    kept |= r->bit;
                }
            }
            bits = kept;
        }
        for (const PromptRow *r = o_prompt_card_type_list; r->bit != 0; ++r) {
            if (r->bit == bits) {
                if (r->cls == O_CLASS_DEBIT || r->cls == O_CLASS_OTHERDEBIT) {
                    txn->card_type = QC_CARDTYPE_OTHERDEBIT;
                } else if (r->cls == O_CLASS_EBT_FOOD || r->cls == O_CLASS_EBT_CASH) {
                    txn->card_type = QC_CARDTYPE_EBT;
                }
                return class_done(txn, r->cls);
            }
        }
        if (bits != 0) {
            QD_result_t rc = QD_dev_cardclass(txn->device, bits, o_devices_event_done, txn);
            if (rc != QD_RESULT_SUCCESS) {
                return refused(txn, "Request Failure - Card Class", rc);
            }
            return Q_SM_NEXT;
        }
    }
    txn->card_class = O_CLASS_CREDIT;
    if ((mi.standin_types & txn->card_type) != 0) {
        txn->card_store_result = 0;
    }
    txn->card_tab_result = 0;
    return Q_SM_DONE;
}

int class_process(void *data, uint64_t *) {
    o_txn_t *txn = X(data);
    DevResult r(txn);
    switch (r.code) {
    case QD_RESULT_SUCCESS:
        break;
    case QD_RESULT_CANNOTRUN:
    case QD_RESULT_CANCEL:
        return canceled(txn);
    case QD_RESULT_CORRECTION:
        txn->correction = true;
        return Q_SM_DONE;
    case QD_RESULT_TIMEOUT:
        return timed_out(txn, "Timeout waiting for card class selection");
    default:
        return failed(txn, "Failure - Card Class", r);
    }
    // The terminal answers in the bits it was offered (1 credit, 2 debit,
    // 4 EBT cash, 8 EBT food, 16 gift), as every driver's card class does.
    const char *chosen = r.get("cardclass");
    if (!Q_str_isempty(chosen)) {
        unsigned long v = strtoul(chosen, nullptr, 10);
        for (const PromptRow *row = o_prompt_card_type_list; row->bit != 0; ++row) {
            if (row->bit == v) {
                txn->card_class = row->cls;
                break;
            }
        }
    }
    if (txn->card_class == O_CLASS_DEBIT && type_unknown(txn)) {
        txn->card_class |= O_CLASS_OTHERDEBIT;
    }
    const o_merchinfo &mi = merch(txn);
    uint32_t cls = txn->card_class;
    if (cls == 0) {
        o_txn_set_result(txn, O_ERR_INTERNAL_ERROR, "Unknown card selected");
        return Q_SM_ERROR;
    }
    if (cls == O_CLASS_OTHERDEBIT || cls == (O_CLASS_DEBIT | O_CLASS_OTHERDEBIT)) {
        // Debit of a card whose type is unknown (12) goes on as
        // other-network debit, to the PIN like any debit.  Debit was offered
        // for such a card only because the merchant takes other-network
        // debit, and a card of unknown type with nothing else to choose is
        // taken as that debit without a prompt (8): refusing the same
        // choice once the cardholder made it would turn down a card the
        // merchant takes and end the sale with its card data as a
        // non-financial answer.  The PIN step still refuses it where the
        // merchant takes no debit of the card's network.
        txn->card_type = QC_CARDTYPE_OTHERDEBIT;
    } else if (cls == O_CLASS_EBT_FOOD || cls == O_CLASS_EBT_CASH) {
        txn->card_type = QC_CARDTYPE_EBT;
    } else if (cls == O_CLASS_DEBIT) {
        txn->card_type = (txn->card_type & QC_CARDTYPE_MC) != 0     ? QC_CARDTYPE_MCDEBIT
                         : (txn->card_type & QC_CARDTYPE_VISA) != 0 ? QC_CARDTYPE_VISADEBIT
                                                                    : QC_CARDTYPE_OTHERDEBIT;
    } else if (cls != O_CLASS_CREDIT) {
        o_state_cardclass_unsupportedcard_response(txn);
        return Q_SM_ERROR;
    }
    txn->mac_ms_required = (txn->card_type & mi.mac_types) != 0;
    txn->mac_dukpt_required = (txn->card_type & mi.dukpt_types) != 0;
    if ((txn->mac_ms_required && (txn->device_caps & QD_CAP_MAC) == 0) ||
        (txn->mac_dukpt_required && (txn->device_caps & QD_CAP_MACDUKPT) == 0)) {
        o_txn_set_result(txn, O_ERR_FAILURE,
                         "Error card class requires MACing: Device does not support MACing");
        return Q_SM_ERROR;
    }
    if (cls == O_CLASS_GIFT) {
        txn->card_store_result = 0x801;
    } else if (cls == O_CLASS_EBT_FOOD || cls == O_CLASS_EBT_CASH) {
        txn->card_store_result = 0x804;
    } else {
        txn->card_store_result = (txn->card_type & mi.standin_types) == 0 ? 1 : 0;
    }
    if ((cls & (O_CLASS_EBT_FOOD | O_CLASS_GIFT)) == 0) {
        txn->card_tab_result = 0;
    }
    return Q_SM_DONE;
}

} // namespace

void o_state_cardclass_unsupportedcard_response(o_txn_t *txn) {
    Q_hash_dict_t *d = o_enc_dict_to_unenc(txn->card_data);
    if (d == nullptr) {
        d = Q_hash_dict_create(4, 75, Q_DICT_NOCASE | Q_DICT_SECRET);
    }
    Q_hash_dict_insert(d, "verbiage", "non-financial data returned");
    o_txn_set_result_dict(txn, O_ERR_NONFINANCIAL, d);
    Q_hash_dict_destroy(d);
    txn->result_kind = O_RESULT_KIND_NONFINANCIAL;
}

Q_state_machine_t *o_create_state_machine_cardclass(void) {
    return three_states(O_STAGE_CARDCLASS, "Card class", "Requesting card class",
                        "Waiting for card class selection", "Processing card class selection", class_request,
                        class_process);
}
