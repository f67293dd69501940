// The receipt printer driver shared by the epson_esc, star_line and seiko
// device types: its record, the model table, the routines every flow state
// uses to send a command and read a reply, the printer status vocabulary,
// and the flows.  Internal to the library.
#ifndef KESTRIX_ESC_INT_H
#define KESTRIX_ESC_INT_H

#include "qd_handle.h"

#include <corlane/buf.h>
#include <corlane/sm.h>

#include <cstddef>
#include <cstdint>
#include <string>

// Printer families, one per device type.
enum { ESC_FAMILY_EPSON = 1, ESC_FAMILY_STAR = 2, ESC_FAMILY_SEIKO = 3 };

// One per handle, zeroed at creation, freed by the destroy slot.
struct QD_esc_data_t {
    int family;
    // The model table's id; 0 until the open identified the printer.
    int model;
    // The open-drawer flow's re-check: whether it runs and when it began
    // (monotonic ms of corlane's clock).
    bool drawer_check_started;
    int64_t drawer_check_clock;
    // The text of the current print operation.
    std::string print_text;
    size_t print_length;
};

// One row of the model table.
struct QD_esc_model_t {
    const char *prefix;
    int family;
    int id;
    const char *name;
    const char *line_len; // NULL: no recommended line length
};

// Keys of the per-operation state (the handle's driver_state).
enum QD_esc_key : uint64_t {
    ESC_AUTOSTATUS_SEEN = 1, // bool: a Star automatic-status block came before the firmware reply
};

// Operation time-outs of a command that expects an answer (ms).
#define ESC_TIMEOUT_MS 4000
#define ESC_TIMEOUT_BT_MS 8000
// How long the open-drawer flow re-checks a drawer that does not open.
#define ESC_DRAWER_CHECK_MS 1000
// The pause before a Star reader is asked again while it has no barcode.
#define ESC_BARCODE_POLL_MS 250

// What the Star status block finder saw in a buffer.
enum { ESC_STAR_NONE = 0, ESC_STAR_BLOCK = 1, ESC_STAR_BAD = 2 };

extern "C" {

// ---- driver core (esc) ----
// Fills the slots, the driver record and the link settings of a printer of
// family; false without a handle.
bool esc_create(QD_t *h, int family);
QD_esc_data_t *esc_data(QD_t *h);
// The first row whose prefix begins text (case ignored) for family; NULL
// when none does.
const QD_esc_model_t *esc_find_model(int family, const char *text);
bool esc_is_handheld(int model);
uint32_t esc_caps_of(int model);
uint32_t esc_caps(QD_t *h);
QD_result_t esc_print(QD_t *h, const uint8_t *data, size_t len);
QD_result_t esc_condition(QD_t *h);
QD_result_t esc_cashdrawer_open(QD_t *h);
QD_result_t esc_read_barcode(QD_t *h);
void esc_trace(QD_t *h, int type, const uint8_t *data, size_t len);

// ---- command and reply routines (esc_messaging) ----
// Each answers a state result: 1 go on, 4 error, 5 wait.
int esc_send_cmd(QD_t *h, const void *bytes, size_t len, const char *description);
int esc_send_buf(QD_t *h, Q_buf_t *buf, const char *description);
int esc_read_discard(QD_t *h);
int esc_read_msg(QD_t *h, char *out, size_t out_size, size_t min_len, const void *header, size_t header_len,
                 const void *trailer, size_t trailer_len);
int esc_read_status(QD_t *h, uint8_t *status, const char *description);
void esc_set_status(QD_t *h, const char *name);
void esc_error(QD_t *h, QD_result_t code, const char *format, ...) __attribute__((format(printf, 3, 4)));
// Where a whole Star status block lies in data: ESC_STAR_BLOCK with its
// offset and length, ESC_STAR_NONE while it is not all there, ESC_STAR_BAD
// when the bytes cannot be one.
int esc_star_block(const uint8_t *data, size_t len, size_t *offset, size_t *block_len);

// ---- flows (esc_flow_open, esc_flow_status, esc_flow_print) ----
Q_state_machine_t *esc_flow_open(QD_t *h);
Q_state_machine_t *esc_flow_status(QD_t *h);
Q_state_machine_t *esc_flow_drawer_status(QD_t *h);
Q_state_machine_t *esc_flow_open_drawer(QD_t *h);
Q_state_machine_t *esc_flow_print(QD_t *h);
Q_state_machine_t *esc_flow_read_barcode(QD_t *h);
}

namespace escd {

// The connected slot of the printers and of the barcode scanners: there is
// nothing to do once the link is up.
inline QD_result_t connected_slot(QD_t *, Q_event_t *) {
    return QD_RESULT_SUCCESS;
}

// A flow state's data pointer is the handle; D is its printer record.
using qd::kit::dev;
inline QD_esc_data_t *D(void *d) {
    return esc_data(dev(d));
}
// A state that follows a command the printer does not answer.
int discard(void *d, uint64_t *next);

// The printer's text under key of the device information ("" when absent).
std::string info(QD_t *h, const char *key);
// The result's text under key ("" when absent).
std::string result(QD_t *h, const char *key);
// Applies a Star status block: "cashdrawer" always, the printer status and
// the error rows unless drawer_only.  Answers 1, or 4 after an error row.
int star_apply(QD_t *h, const uint8_t *block, size_t len, bool drawer_only);
// Reads a whole Star status block from the read buffer: 1 applied, 5 wait,
// 4 error.
int star_receive(QD_t *h, bool drawer_only);
// "open" or "closed" into "cashdrawer", with its log line.
void set_drawer(QD_t *h, bool open);

} // namespace escd

#endif
