/* What the device flows share: the request's values, the result of a
 * finished device call, and the state that waits for one. */
#ifndef ORDANEL_FLOWS_DEVICE_FLOW_DEVICE_H
#define ORDANEL_FLOWS_DEVICE_FLOW_DEVICE_H

#include "core/devices.h"
#include "core/txn.h"

#include <corlane/sm.h>

#include <string>

namespace ordanel::flow::device {

inline const char *req(o_txn_t *txn, const char *key) {
    return Q_hash_dict_get(txn->request, key);
}

// Result and its dictionary of a finished device call; the dictionary is
// freed with the holder.
struct DevResult {
    int code = 0;
    Q_hash_dict_t *res = nullptr;
    explicit DevResult(o_txn_t *txn) { code = o_devices_get_res(txn, &res); }
    ~DevResult() { Q_hash_dict_destroy(res); }
    DevResult(const DevResult &) = delete;
    DevResult &operator=(const DevResult &) = delete;
    const char *get(const char *key) const { return res != nullptr ? Q_hash_dict_get(res, key) : nullptr; }
    std::string error() const { return o_devices_error(res, code); }
    const char *name() const { return QD_result_to_str(code); }
};

inline int wait_device(void *data, uint64_t *) {
    return o_devices_wait_for_device(static_cast<o_txn_t *>(data));
}

} // namespace ordanel::flow::device

#endif
