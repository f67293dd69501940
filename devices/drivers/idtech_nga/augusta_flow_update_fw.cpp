// The Augusta's firmware: the reader is sent into its bootloader, which
// comes back under a location of its own; its status gives the block size,
// the image goes over block by block, and the reader reboots into the new
// firmware, found again at its usual location.  The file's copy and the
// usual location live in the driver record across the reboots; a reboot
// or reconnect that fails gives the location back (op_done).
#include "idtech_nga/augusta.h"

#include <corlane/common.h>

#include <string>

namespace {

// The states of the three firmware-update machines (one numbering).
#define AUG_UPDATE_FW_STATES(S)                                                                              \
    S(START_REQUEST, 1)                                                                                      \
    S(START_ACK, 2)                                                                                          \
    S(STATUS_REQUEST, 3)                                                                                     \
    S(STATUS_REPLY, 4)                                                                                       \
    S(BLOCK_REQUEST, 5)                                                                                      \
    S(BLOCK_ACK, 6)
Q_SM_STATES(aug_update_fw, AUG_UPDATE_FW_STATES)
#undef AUG_UPDATE_FW_STATES

using qd::kit::add;
using qd::kit::dev;
using qd::kit::machine;

constexpr const char *BOOTLOADER_LOCATION = "Bootloader0001";

// The cursor is stored by fw_status_reply and belongs to the driver state, which was given its
// destroy function, so callers must not delete what they get here.
nga::BootloaderCursor *fw_cursor(QD_t *h) {
    return static_cast<nga::BootloaderCursor *>(
        Q_hash_multi_u64_get_ptr_direct(h->driver_state, AUG_FW_CURSOR));
}

QD_result_t verify_reboot_cb(QD_t *h);
QD_result_t resume_cb(QD_t *h);

int fw_start_request(void *arg, uint64_t *next) {
    QD_t *h = dev(arg);
    QD_augusta_data_t *d = aug::data(h);
    std::string version;
    // The image is checked before a command goes out, so a wrong file ends the update with the
    // reader still in its normal firmware.
    if (!nga::check_bootloader_image(h, d->update_data.data(), d->update_data.size(), "Augusta", &version)) {
        return Q_SM_ERROR;
    }
    QD_dev_log(h, QD_LOG_INFO, "Loading Augusta firmware: %s", version.c_str());
    return QD_augusta_send_standard_request(h, next, "78467A495246570000000000000000");
}

int fw_start_ack(void *arg, uint64_t *next) {
    QD_t *h = dev(arg);
    *next = Q_SM_DEFAULT_SUCCESSOR;
    int r = QD_augusta_receive_empty_response(h, next, "receive start update ack", nullptr, 0,
                                              aug_update_fw::START_ACK);
    // While the successor is this state itself the machine stays here. The location and the
    // pending flag may change only after a real ack, or the driver would look for a bootloader
    // that was not started.
    if (r != Q_SM_NEXT || *next == aug_update_fw::START_ACK) {
        return r;
    }
    QD_augusta_data_t *d = aug::data(h);
    // The usual location has to be saved before the next line overwrites it; resume_cb and
    // aug_op_done read it from here.
    d->saved_location = h->location;
    h->location = BOOTLOADER_LOCATION;
    // Tells aug_op_done that the location is the bootloader's and must be put back if the
    // operation ends unfinished.
    d->bootloader_pending = true;
    // This machine is done here; the two callbacks install the next ones, the status check and the
    // block transfer.
    QD_mark_auto_reboot(h, verify_reboot_cb, resume_cb);
    return Q_SM_DONE;
}

int fw_status_request(void *arg, uint64_t *next) {
    return QD_augusta_send_standard_request(dev(arg), next, "784601");
}

int fw_status_reply(void *arg, uint64_t *next) {
    QD_t *h = dev(arg);
    Q_parser_t *p = nullptr;
    int r = QD_augusta_receive_response(h, next, "receive bootloader status", nullptr, 0,
                                        aug_update_fw::STATUS_REPLY, &p, nullptr);
    // A result of -1 is the one case that goes on to the reply in p; other results belong to the
    // machine and are passed through.
    if (r != -1) {
        return r;
    }
    QD_augusta_data_t *d = aug::data(h);
    std::string version;
    // Until the insert below nothing else owns the cursor, so a bad status has to delete it.
    auto *c = new nga::BootloaderCursor;
    bool ok = nga::read_bootloader_status(h, p, d->update_data.size(), &version, &c->block_size);
    Q_parser_destroy(p);
    if (!ok) {
        delete c;
        return Q_SM_ERROR;
    }
    QD_dev_log(h, QD_LOG_INFO, "Loading with Augusta bootloader version %s", version.c_str());
    c->address = nga::bootloader_first_address(d->update_data.data());
    Q_hash_multi_u64_insert_ptr(h->driver_state, AUG_FW_CURSOR, c, nga::destroy_bootloader_cursor);
    return Q_SM_NEXT;
}

int fw_block_request(void *arg, uint64_t *) {
    QD_t *h = dev(arg);
    QD_augusta_data_t *d = aug::data(h);
    nga::BootloaderCursor *c = fw_cursor(h);
    // The image was stored by aug_upload_file and the cursor by the status machine; no block can
    // be cut if either did not last.
    if (d->update_data.empty() || c == nullptr) {
        QD_idtech_log_error(h, QD_RESULT_GENERICFAIL, "lost firmware file data after reboot");
        return Q_SM_ERROR;
    }
    // The cursor moves on when a block is built, not when it is acknowledged, so running this
    // state again sends the following block.
    std::string block = nga::next_bootloader_block(h, d->update_data.data(), d->update_data.size(), *c);
    // A block may take the bootloader a while: three resends 3 s apart.
    QD_messaging_idtech_set_max_resends(d->messenger, 3);
    QD_messaging_idtech_set_resend_interval_ms(d->messenger, 3000);
    QD_messaging_idtech_send_message_hex(d->messenger, block.c_str());
    // Three resends 3000 ms apart are used up after 9000 ms; 12000 leaves the last one another
    // 3000 to be answered.
    Q_event_timer_start(h->op_timer, 12000);
    return Q_SM_NEXT;
}

int fw_block_ack(void *arg, uint64_t *next) {
    QD_t *h = dev(arg);
    *next = Q_SM_DEFAULT_SUCCESSOR;
    int r = QD_augusta_receive_empty_response(h, next, "receive send block ack", nullptr, 0,
                                              aug_update_fw::BLOCK_ACK);
    if (r != Q_SM_NEXT || *next == aug_update_fw::BLOCK_ACK) {
        return r;
    }
    nga::BootloaderCursor *c = fw_cursor(h);
    // 2048 data bytes in blocks of 1024 take five rounds: two headers, two data blocks and the
    // footer, whose ack is the first to find footer_sent set.
    if (!c->footer_sent) {
        *next = aug_update_fw::BLOCK_REQUEST;
        return Q_SM_NEXT;
    }
    // The image is through when the position has reached the file's end, in the same example 64 +
    // 512 + 2048 + 256 = 2880.
    if (c->position != aug::data(h)->update_data.size()) {
        QD_idtech_log_error(h, QD_RESULT_GENERICFAIL,
                            "size inconsistency after final firmware block, possible software bug");
        return Q_SM_ERROR;
    }
    // The reader reboots into its new firmware, at its usual location.
    QD_mark_auto_reboot(h, nullptr, nullptr);
    return Q_SM_DONE;
}

QD_result_t verify_reboot_cb(QD_t *h) {
    if (h == nullptr) {
        return QD_RESULT_INVALIDUSE;
    }
    return nga::install(h, QD_augusta_flow_verify_reboot_update_fw());
}

QD_result_t resume_cb(QD_t *h) {
    if (h == nullptr) {
        return QD_RESULT_INVALIDUSE;
    }
    QD_augusta_data_t *d = aug::data(h);
    // The usual location goes back before the first block is sent, because the reboot after the
    // footer brings the reader up there. With the flag down, aug_op_done leaves the location
    // alone.
    h->location = d->saved_location;
    d->bootloader_pending = false;
    return nga::install(h, QD_augusta_flow_resume_update_fw());
}

} // namespace

extern "C" {

Q_state_machine_t *QD_augusta_flow_start_update_fw(void) {
    Q_state_machine_t *m = machine("start reboot into bootloader mode", aug_update_fw::name,
                                   Q_SM_FLAG_FLOW | Q_SM_FLAG_MARK, 70);
    add(m, aug_update_fw::START_REQUEST, "Sending start update command", fw_start_request);
    add(m, aug_update_fw::START_ACK, "Receiving start update ack", fw_start_ack);
    return m;
}

Q_state_machine_t *QD_augusta_flow_verify_reboot_update_fw(void) {
    Q_state_machine_t *m = machine("verify that reboot into bootloader mode worked", aug_update_fw::name,
                                   Q_SM_FLAG_FLOW | Q_SM_FLAG_MARK, 71);
    add(m, aug_update_fw::STATUS_REQUEST, "Requesting bootloader status", fw_status_request);
    add(m, aug_update_fw::STATUS_REPLY, "Receiving bootloader status", fw_status_reply);
    return m;
}

// fw_block_ack sends the machine back to BLOCK_REQUEST, so these two states form a loop that ends
// with the footer's ack or an error.
Q_state_machine_t *QD_augusta_flow_resume_update_fw(void) {
    Q_state_machine_t *m =
        machine("update firmware", aug_update_fw::name, Q_SM_FLAG_FLOW | Q_SM_FLAG_MARK, 72);
    add(m, aug_update_fw::BLOCK_REQUEST, "Sending data block", fw_block_request);
    add(m, aug_update_fw::BLOCK_ACK, "Receiving send data block ack", fw_block_ack);
    return m;
}

} // extern "C"
