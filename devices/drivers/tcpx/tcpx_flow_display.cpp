// The terminal's screen: a text in the 4-line layout, a blank screen, and
// a stored bitmap (the welcome text when the terminal has none).
#include "tcpx/tcpx_int.h"

using namespace tcpxf;

namespace {

// The states of the display-message machine.
#define TCPX_DISPLAY_MESSAGE_STATES(S)                                                                       \
    S(MESSAGE_SEND, 1)                                                                                       \
    S(MESSAGE_ANSWER, 2)
// Puts text or a stored bitmap on the terminal's screen. All text goes through the display-message
// machine, which shows whatever TCPX_TEXT holds, so the other machines work by changing that key
// in a hook just before they run it: the blank screen removes it, the welcome fallback fills it.
// The image machine takes its bitmap number from TCPX_BITMAP and reaches the welcome text only
// when the terminal reports that the file is missing.
Q_SM_STATES(tcpx_display_message, TCPX_DISPLAY_MESSAGE_STATES)
#undef TCPX_DISPLAY_MESSAGE_STATES

// The state of the clear-screen machine.
#define TCPX_CLEAR_SCREEN_STATES(S) S(BLANK, 3)
Q_SM_STATES(tcpx_clear_screen, TCPX_CLEAR_SCREEN_STATES)
#undef TCPX_CLEAR_SCREEN_STATES

// The states of the display-image machine.
#define TCPX_DISPLAY_IMAGE_STATES(S)                                                                         \
    S(IMAGE_SEND, 1)                                                                                         \
    S(IMAGE_ANSWER, 2)                                                                                       \
    S(WELCOME, 3)
Q_SM_STATES(tcpx_display_image, TCPX_DISPLAY_IMAGE_STATES)
#undef TCPX_DISPLAY_IMAGE_STATES

constexpr uint64_t MAX_BITMAP = 255;
constexpr int TEXT_WELCOME = 120;

int message_send(void *d, uint64_t *) {
    QD_t *h = dev(d);
    request(h, "58", "0040" + tcpx::display_layout(key_str(h, TCPX_TEXT), 4));
    return Q_SM_NEXT;
}

// A result other than NEXT from reply, such as a wait for more input, is handed on unchanged; only
// a complete reply is checked, and it must be "58" with status 0.
int message_answer(void *d, uint64_t *) {
    QD_t *h = dev(d);
    std::string id, rest;
    char status = 0;
    int r = reply(h, "display message", id, status, rest);
    if (r != Q_SM_NEXT) {
        return r;
    }
    if (id != "58" || status != '0') {
        QD_tcpx_log_error(h, QD_RESULT_DEVICE_ERROR, "display message failed");
        return Q_SM_ERROR;
    }
    return Q_SM_NEXT;
}

// Removing the key, rather than leaving it, keeps the text of an earlier message from being shown
// again; message_send then lays out an empty text.
bool blank_pre(void *d, int *, uint64_t *) {
    Q_hash_multi_u64_remove(st(dev(d)), TCPX_TEXT);
    return true;
}

int image_send(void *d, uint64_t *) {
    QD_t *h = dev(d);
    uint64_t n = 0;
    // A missing key is told apart from the number 0, which is a valid bitmap and the one the close
    // flow asks for.
    if (!Q_hash_multi_u64_get_uint(st(h), TCPX_BITMAP, &n)) {
        QD_tcpx_log_error(h, QD_RESULT_INVALIDUSE, "no bitmap id was given");
        return Q_SM_ERROR;
    }
    // The number is sent as two hex digits, so 255 (FF) is the largest that fits the field.
    if (n > MAX_BITMAP) {
        QD_tcpx_log_error(h, QD_RESULT_INVALIDUSE, "invalid bitmap id (%d), exceeds max value (%d)",
                          static_cast<int>(n), static_cast<int>(MAX_BITMAP));
        return Q_SM_ERROR;
    }
    // Bitmap 10 gives "0" + "0A" + "0000", that is "00A0000".
    request(h, "6U", tcpx::format("0%02X0000", static_cast<unsigned>(n)));
    return Q_SM_NEXT;
}

// Decides whether the welcome text is needed. Status 0 returns DONE, which ends the machine before
// WELCOME; status 3, file not found, returns NEXT and so runs it; any other reply is an error.
int image_answer(void *d, uint64_t *) {
    QD_t *h = dev(d);
    std::string id, rest;
    char status = 0;
    int r = reply(h, "display image", id, status, rest);
    if (r != Q_SM_NEXT) {
        return r;
    }
    unsigned n = static_cast<unsigned>(key_uint(h, TCPX_BITMAP));
    if (id == "6U" && status == '0') {
        return Q_SM_DONE;
    }
    if (id == "6U" && status == '3') {
        QD_dev_log(h, QD_LOG_WARN, "skipped image display: file 'bitmap%02X.bmp' not found on device", n);
        return Q_SM_NEXT;
    }
    QD_tcpx_log_error(h, QD_RESULT_DEVICE_ERROR, "image display failed for file 'bitmap%02X.bmp'", n);
    return Q_SM_ERROR;
}

// Overwrites TCPX_TEXT with message 120 in the device's language, since message_send takes its
// text from nowhere else.
bool welcome_pre(void *d, int *, uint64_t *) {
    QD_t *h = dev(d);
    Q_hash_multi_u64_insert_str(st(h), TCPX_TEXT, QD_msg_to_string_dev(h, TEXT_WELCOME));
    return true;
}

} // namespace

extern "C" {

Q_state_machine_t *QD_tcpx_flow_display_message(void) {
    Q_state_machine_t *m = machine("display message", tcpx_display_message::name, FLAGS);
    add(m, tcpx_display_message::MESSAGE_SEND, "Requesting display message", message_send);
    add(m, tcpx_display_message::MESSAGE_ANSWER, "Receiving display message ack", message_answer);
    return m;
}

Q_state_machine_t *QD_tcpx_flow_clear_screen(void) {
    Q_state_machine_t *m = machine("clear screen", tcpx_clear_screen::name, FLAGS);
    add_sub(m, tcpx_clear_screen::BLANK, "sending blank display message", QD_tcpx_flow_display_message(),
            blank_pre);
    return m;
}

Q_state_machine_t *QD_tcpx_flow_display_image(void) {
    Q_state_machine_t *m = machine("display image", tcpx_display_image::name, FLAGS);
    add(m, tcpx_display_image::IMAGE_SEND, "Requesting display image", image_send);
    add(m, tcpx_display_image::IMAGE_ANSWER, "Receiving display image ack", image_answer);
    add_sub(m, tcpx_display_image::WELCOME, "Displayng idle message", QD_tcpx_flow_display_message(),
            welcome_pre);
    return m;
}

} // extern "C"
