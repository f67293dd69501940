// The one create function the drivers share (each names only the settings
// its devices need), and how a driver's slot hands its machine over.
#ifndef KESTRIX_QD_DRIVER_CREATE_H
#define KESTRIX_QD_DRIVER_CREATE_H

#include "qd_handle.h"

namespace qd {

// What a driver sets on a new handle.  A field left at zero (false) keeps
// the handle's own value, so a driver changes only what it names.
struct driver_settings_t {
    uint32_t baud = 0; // non-zero: a serial line, without flow control
    uint32_t serial_mode = 0;
    uint32_t serial_flags = 0;
    bool separate_writes = false;
    uint64_t first_reconnect_delay_ms = 0;
    uint64_t reconnect_interval_ms = 0;
    uint64_t reconnect_attempts = 0;
    bool reconnect_after_reboot = false;
    uint64_t fan_resend_ms = 0;
};

// Empties the handle's slots (every operation ends FUNCNOTSUPPORTED until
// the driver fills them) and applies the settings; false without a handle.
inline bool driver_create(QD_t *h, const driver_settings_t &s) {
    if (h == nullptr) {
        return false;
    }
    h->slots = QD_slots_t{};
    if (s.baud != 0) {
        h->baud = s.baud;
        h->flow_control = 0;
        h->serial_mode = s.serial_mode;
    }
    if (s.serial_flags != 0) {
        h->serial_flags = s.serial_flags;
    }
    if (s.separate_writes) {
        h->separate_writes = true;
    }
    if (s.first_reconnect_delay_ms != 0) {
        h->first_reconnect_delay_ms = s.first_reconnect_delay_ms;
    }
    if (s.reconnect_interval_ms != 0) {
        h->reconnect_interval_ms = s.reconnect_interval_ms;
    }
    if (s.reconnect_attempts != 0) {
        h->reconnect_attempts = s.reconnect_attempts;
    }
    if (s.reconnect_after_reboot) {
        h->reconnect_after_reboot = true;
    }
    if (s.fan_resend_ms != 0) {
        h->fan_resend_ms = s.fan_resend_ms;
    }
    return true;
}

// Leaves the operation's machine m on the handle for the framework to run,
// in place of any earlier one (GENERICFAIL when there is none).
inline QD_result_t install(QD_t *h, Q_state_machine_t *m) {
    if (m == nullptr) {
        return QD_RESULT_GENERICFAIL;
    }
    Q_state_machine_destroy(h->sm);
    h->sm = m;
    return QD_RESULT_SUCCESS;
}

} // namespace qd

#endif
