/*
 * Builds one process-wide table of intake calls on first use, prefilled with do-nothing defaults
 * so callers can use it before intake connects.
 */
#include "core/intake_seam.h"

namespace {

intake_seam_t default_intake_seam() {
    intake_seam_t s{};
    s.validator_init = [](char *, size_t) { return true; };
    s.validator_deinit = [] {};
    s.internal_state = []() -> comm_state_t * { return nullptr; };
    s.start = [](o_txn_t *) {};
    return s;
}

} // namespace

intake_seam_t &intake_seam() {
    static intake_seam_t seam = default_intake_seam();
    return seam;
}
