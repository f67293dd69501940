// Set-up shared by the deny-list tests: the deny list and the records
// started on a manual clock with the service's hooks installed, and stopped
// again.
#ifndef ORDANEL_TESTS_DENYLIST_FIXTURE_H
#define ORDANEL_TESTS_DENYLIST_FIXTURE_H

#include "core/denylist.h"
#include "core/denylist_records.h"

#include <corlane/clock.h>

#include <cstdint>

namespace denytest {

inline void start_lists(int64_t now_ms, const o_bl_env_t &env) {
    Q_clock_set_manual(now_ms);
    o_bl_set_env(&env);
    o_records_init();
    o_bl_init();
}

inline void stop_lists() {
    o_bl_deinit();
    o_records_deinit();
    o_bl_set_env(nullptr);
    Q_clock_set_real();
}

} // namespace denytest

#endif
