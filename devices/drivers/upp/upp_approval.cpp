// The approval a UPP terminal shows once a sale is approved: the card
// brand's approval clip where the model and firmware play video, else the
// approval text for a while, then a clean screen.  Our clips are forms with
// a time-out, so the terminal answers "24." when the clip has ended.
#include "upp/upp.h"

#include "messaging.h"
#include "qd_driver_create.h"

#include <cstdint>
#include <mutex>
#include <string>

using namespace rbaf;

namespace {

// The states of the timed display: the two of the display-string machine it
// extends (request, then its answer), then the two it adds.
#define UPP_DISPLAY_DELAY_STATES(S)                                                                          \
    S(SEND, 1)                                                                                               \
    S(REPLY, 2)                                                                                              \
    S(DELAY, 3)                                                                                              \
    S(CLEAR_SCREEN, 4)
Q_SM_STATES(upp_display_delay, UPP_DISPLAY_DELAY_STATES)
#undef UPP_DISPLAY_DELAY_STATES

// The states of the approval machine.
#define UPP_APPROVAL_STATES(S)                                                                               \
    S(CHOOSE, 1)                                                                                             \
    S(TEXT, 2)                                                                                               \
    S(VIDEO_SEND, 3)                                                                                         \
    S(VIDEO_END, 4)                                                                                          \
    S(CLEAR_SCREEN, 6)
Q_SM_STATES(upp_approval, UPP_APPROVAL_STATES)
#undef UPP_APPROVAL_STATES

// Card types that have an approval clip.
constexpr uint64_t VIDEO_TYPES = 0xCB;
constexpr uint64_t VIDEO_REPLY_MS = 10000;

const char *approval_form(uint64_t card_type) {
    switch (card_type) {
    case 1:
    case 64:
        return "VQAPPRVI.K3Z";
    case 2:
    case 128:
        return "VQAPPRMC.K3Z";
    case 8:
        return "VQAPPRDI.K3Z";
    default:
        return nullptr;
    }
}

int approval_choose(void *d, uint64_t *next) {
    QD_t *h = dev(d);
    QD_rba_t *rd = QD_dev_rba_data(h);
    uint64_t card = key_uint(h, UPP_APPROVAL_CARD);
    bool video = QD_dev_upp_can_video(h) && QD_upp_fw_plays_video(rd->fw) && (card & VIDEO_TYPES) != 0;
    *next = video ? upp_approval::VIDEO_SEND : upp_approval::TEXT;
    return Q_SM_NEXT;
}

bool approval_text_pre(void *d, int *, uint64_t *) {
    QD_t *h = dev(d);
    QD_lang_t lang;
    {
        std::lock_guard<std::mutex> lk(h->lang_mutex);
        lang = h->current_lang;
    }
    const char *t = QD_msg_to_string(lang, 12);
    Q_hash_multi_u64_insert_str(st(h), RBA_TEXT, t != nullptr ? t : "APPROVED");
    return true;
}

// The timed text ends the approval, done or not.
int approval_text_post(void *, int status, uint64_t *) {
    return status;
}

int approval_video(void *d, uint64_t *next) {
    QD_t *h = dev(d);
    const char *form = approval_form(key_uint(h, UPP_APPROVAL_CARD));
    if (form == nullptr) {
        // A mix of brands has no one clip: the text is shown instead.
        *next = upp_approval::TEXT;
        return Q_SM_NEXT;
    }
    send(h, std::string("24.") + form, VIDEO_REPLY_MS);
    *next = upp_approval::VIDEO_END;
    return Q_SM_NEXT;
}

int approval_video_end(void *d, uint64_t *next) {
    std::string body;
    if (!reply(dev(d), 24, body)) {
        return Q_SM_WAIT;
    }
    *next = upp_approval::CLEAR_SCREEN;
    return Q_SM_NEXT;
}

int timed_delay(void *d, uint64_t *) {
    QD_t *h = dev(d);
    return QD_op_delay(h, key_uint(h, UPP_APPROVAL_MS)) ? Q_SM_WAIT : Q_SM_NEXT;
}

} // namespace

extern "C" {

// The approval slot: the approval flow, run without clearing the operation
// state, so that a chip sale still open (waiting for the host's answer)
// keeps what its completion needs.
QD_result_t QD_dev_upp_display_approval(QD_t *h, uint32_t card_type) {
    if (h == nullptr || data(h) == nullptr) {
        return QD_RESULT_INVALIDUSE;
    }
    Q_hash_multi_u64_insert_uint(st(h), UPP_APPROVAL_CARD, card_type);
    Q_hash_multi_u64_insert_uint(st(h), UPP_APPROVAL_MS, 2000);
    return qd::install(h, QD_dev_upp_flow_display_approval());
}

bool QD_upp_fw_plays_video(uint32_t fw) {
    if (fw >= 80000) {
        return true;
    }
    if (fw < 70000) {
        return false;
    }
    uint32_t minor_tens = (fw / 1000) % 10;
    return minor_tens == 9 || (minor_tens == 8 && fw % 100 >= 10);
}

Q_state_machine_t *QD_dev_upp_flow_display_string_delay(void) {
    Q_state_machine_t *m = QD_dev_rba_flow_display_string();
    Q_state_machine_set_state_names(m, upp_display_delay::name);
    add(m, upp_display_delay::DELAY, "Delay", timed_delay);
    add_sub(m, upp_display_delay::CLEAR_SCREEN, "Clearing screen", QD_dev_rba_flow_clear_screen(), nullptr,
            nullptr);
    return m;
}

Q_state_machine_t *QD_dev_upp_flow_display_approval(void) {
    Q_state_machine_t *m = machine("Display string", upp_approval::name, FLAGS);
    add(m, upp_approval::CHOOSE, "Sending request", approval_choose);
    add_sub(m, upp_approval::TEXT, "approval string", QD_dev_upp_flow_display_string_delay(),
            approval_text_pre, approval_text_post);
    add(m, upp_approval::VIDEO_SEND, "Sending request", approval_video);
    add(m, upp_approval::VIDEO_END, "Waiting for response", approval_video_end);
    add_sub(m, upp_approval::CLEAR_SCREEN, "Clearing screen", QD_dev_rba_flow_clear_screen(), nullptr,
            nullptr);
    return m;
}

} // extern "C"
