// Messengers: what sits between a driver's machine and the raw bytes of
// its connection.  Four kinds, chosen per device type: none (the driver
// reads the handle's parser), passthrough, operations the driver supplies,
// and the ACK/NAK messenger that frames each message as STX data ETX LRC,
// acknowledges every frame and resends when the device stays silent.
// Internal to the library; drivers and tests include it.
#ifndef KESTRIX_MESSAGING_H
#define KESTRIX_MESSAGING_H

#include "qd_handle.h"

#include <corlane/parser.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>

// Operations a driver supplies for its own framing (type 2).  The driver
// fills and owns the record and points the handle's messenger at it; any
// operation may be empty.
struct QD_messaging_ops_t {
    void *data;
    void (*destroy)(QD_t *h, void *data);
    void (*add)(QD_t *h, const uint8_t *bytes, size_t len);
    void (*record)(QD_t *h);
    Q_parser_t *(*get)(QD_t *h);
    bool (*has_read)(QD_t *h);
    bool (*has_read_pending)(QD_t *h);
    bool (*has_write)(QD_t *h);
    void (*set_can_write)(QD_t *h, bool flag);
    void (*clear)(QD_t *h);
};

// Frames data; answers new bytes (Q_free) and their length, or NULL.
typedef uint8_t *(*QD_fan_wrapper_fn)(QD_t *h, const uint8_t *data, size_t len, size_t *out_len);
// Reads one frame from p: Q_PARSER_FRAME_OK with *msg set, _BAD_LRC, or any
// other value while the frame is not complete.
typedef int (*QD_fan_unwrapper_fn)(QD_t *h, Q_parser_t *p, Q_parser_t **msg, unsigned lrc_flags);

// The ACK/NAK messenger (type 3), made with the handle and owned by it.
struct QD_messaging_fan_t {
    std::string last_msg; // the last frame sent, for resending
    bool has_last = false;
    std::deque<std::string> out_list; // frames waiting to be sent
    std::deque<std::string> in_list;  // payloads and ACK markers, oldest first
    bool can_write = true;
    bool start_with_eot = false;
    bool nak_with_can = false;
    uint32_t max_resends = 3;
    uint32_t resend_count = 0;
    uint64_t resend_interval_ms = 1000;
    uint32_t resend_mode = 1; // 1 resend the last message, 2 send a NAK
    // A NAK is answered by a resend at once and does not count against
    // max_resends; only a device that answers nothing but NAK this many times
    // in a row ends the operation with TIMEOUT (the resend timer, restarted
    // by every resend, would otherwise never fire and the operation would
    // wait for ever while the frame goes back and forth).
    uint32_t max_nak_resends = 16;
    uint32_t nak_count = 0;
    // Bound to the loop of the handle's connection once it is up.
    Q_event_timer_t *resend_timer = nullptr;
    bool reset_op_timers = false;
    QD_fan_wrapper_fn wrapper = nullptr;
    QD_fan_unwrapper_fn unwrapper = nullptr;
    // An unfinished frame longer than this is dropped and answered with NAK,
    // so a device that never sends ETX cannot grow the read buffer for ever.
    size_t max_frame_len = 65536;
};

enum { QD_FAN_RESEND_LAST = 1, QD_FAN_RESEND_NAK = 2 };

#define QD_ACK 0x06
#define QD_NAK 0x15
#define QD_EOT 0x04

extern "C" {
// Dispatch by the handle's messaging type.
void QD_messaging_create(QD_t *h);
void QD_messaging_destroy(QD_t *h);
void QD_messaging_add_message(QD_t *h, const void *data, size_t len);
void QD_messaging_record_message(QD_t *h);
Q_parser_t *QD_messaging_get_message(QD_t *h);
bool QD_messaging_has_read_messages(QD_t *h);
bool QD_messaging_has_read_messages_pending(QD_t *h);
bool QD_messaging_has_write_messages(QD_t *h);
void QD_messaging_set_can_write(QD_t *h, bool flag);
// (QD_messaging_clear_pending_messages is declared in qd_handle.h.)

// The ACK/NAK messenger of a handle of type 3, else NULL.
QD_messaging_fan_t *QD_messaging_fan_get(QD_t *h);
QD_messaging_fan_t *QD_messaging_fan_create(QD_t *h);
void QD_messaging_fan_destroy(QD_t *h);
void QD_messaging_fan_add_message(QD_t *h, const void *data, size_t len);
void QD_messaging_fan_record_message(QD_t *h);
Q_parser_t *QD_messaging_fan_get_message(QD_t *h, bool *ack);
bool QD_messaging_fan_get_ack(QD_t *h);
// Puts a message taken with QD_messaging_fan_get_message back at the front
// of the received list (it followed the ACK a caller waited for and belongs
// to the next reader).  Takes the parser's unread bytes and frees it.
void QD_messaging_fan_put_back(QD_t *h, Q_parser_t *msg);
void QD_messaging_fan_write_ack_nak(QD_t *h, bool ack);
void QD_messaging_fan_write_message(QD_t *h, bool resend);
void QD_messaging_fan_clear_pending_messages(QD_t *h);

// The default framing: STX data ETX LRC, the LRC over data and ETX.
uint8_t *QD_messaging_fan_wrap(QD_t *h, const uint8_t *data, size_t len, size_t *out_len);
int QD_messaging_fan_unwrap(QD_t *h, Q_parser_t *p, Q_parser_t **msg, unsigned lrc_flags);
}

namespace qd {
// How the log names a dropped message: its first few bytes, as text when
// they read as text, else in hex.
std::string message_name(const uint8_t *data, size_t len);
// Drops what was received and not read, logging each message with why it
// goes; a driver's own messenger (type 2) keeps its bytes.  The write side
// is left alone.
void drop_unread(QD_t *h, const char *why);
// The connection came up on its loop: (re)binds the resend timer there.
void messaging_bind(QD_t *h);
// After the driver's create: adopts the resend interval it chose.
void messaging_after_create(QD_t *h);
} // namespace qd

#endif
