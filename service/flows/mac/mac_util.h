/* What the MAC and signature flows share: the terminal's key pair from the
 * keystore, the loopback processor test, decoding of MAC data, and the
 * reversal step that follows a MAC failure. */
#ifndef ORDANEL_FLOWS_MAC_MAC_UTIL_H
#define ORDANEL_FLOWS_MAC_MAC_UTIL_H

#include "flows/device/flow_device.h"
#include "flows/flow_util.h"
#include "flows/mac/flow_mac.h"

#include "core/keystore.h"
#include "core/txn.h"

#include <corlane/codec.h>
#include <corlane/common.h>
#include <corlane/text.h>
#include <openssl/crypto.h>
#include <panvy/card.h>

#include <string>

namespace ordanel::flow::mac {

/* Copies of the keystore's current pair for the transaction's terminal;
 * wiped when the holder goes. */
struct KeyPair {
    char *pin = nullptr;
    char *mac = nullptr;
    explicit KeyPair(const o_txn_t *txn) { ms_keystore_get_keys(txn->device_sid.c_str(), &pin, &mac); }
    ~KeyPair() {
        Q_free_secret(pin, static_cast<size_t>(-1));
        Q_free_secret(mac, static_cast<size_t>(-1));
    }
    KeyPair(const KeyPair &) = delete;
    KeyPair &operator=(const KeyPair &) = delete;
    const char *mac_key() const { return mac != nullptr ? mac : ""; }
    /* The same pair as the texts (NULL reads as ""). */
    bool same(const o_secret_text &p, const o_secret_text &m) const {
        return o_txn_secret_equal(pin, p.value.c_str()) && o_txn_secret_equal(mac, m.value.c_str());
    }
};

/* The merchant routes the card's network to the loopback processor: the
 * MAC is neither made nor checked by the terminal. */
inline bool loopback(const o_txn_t *txn) {
    if (txn->merchinfo == nullptr || txn->merchinfo->procs == nullptr) {
        return false;
    }
    const char *proc = Q_hash_dict_get(txn->merchinfo->procs, QC_cardtype_to_str(txn->card_type));
    return proc != nullptr && Q_str_caseeq(proc, "loopback");
}

/* MAC data as the server sends it (Base64) decoded; "" when it does not
 * decode or decodes to nothing. */
inline std::string decode(const std::string &text) {
    size_t n = 0;
    void *p = Q_bincodec_decode_alloc(Q_BINCODEC_BASE64, text.data(), text.size(), &n);
    std::string out = p != nullptr ? std::string(static_cast<const char *>(p), n) : std::string();
    Q_free(p);
    return out;
}

inline void set_card(o_txn_t *txn, const char *key, const char *value) {
    if (txn->card_data == nullptr) {
        txn->card_data = o_enc_dict_create();
    }
    o_enc_dict_insert(txn->card_data, key, value);
}

/* Pre of the reversal after a MAC failure: only an approval is reversed;
 * anything else ends the including flow in error at once. */
inline bool reverse_pre(void *data, int *status, uint64_t *) {
    o_txn_t *txn = X(data);
    if (txn->outcome != O_OUTCOME_APPROVED) {
        *status = Q_SM_ERROR;
        return false;
    }
    txn->reversal_reason = "MACFAILURE";
    return true;
}

/* Post of that reversal: the flow failed, reversed or not. */
inline int reverse_post(void *, int, uint64_t *) {
    return Q_SM_ERROR;
}

} // namespace ordanel::flow::mac

#endif
