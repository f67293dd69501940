// What every Augusta flow uses: the driver record and its poll timer, the
// request sender, the reply receivers and the per-operation state.
#include "idtech_nga/augusta.h"

#include <corlane/common.h>
#include <corlane/dict.h>
#include <corlane/hash.h>

#include <string>

namespace {

// The poll timer only wakes the flow; it is stopped first, so the states
// see it as expired.
void poll_timer_cb(Q_event_t *, Q_event_type_t type, Q_io_t *, void *arg) {
    auto *h = static_cast<QD_t *>(arg);
    // Once freeing is set the flow must not be run again, so a late tick returns before it touches
    // the driver record.
    if (type != Q_EVENT_TIMER || h == nullptr || h->freeing) {
        return;
    }
    if (QD_augusta_data_t *d = QD_augusta_data(h)) {
        Q_event_timer_stop(d->poll_timer);
    }
    QD_run_sm(h);
}

} // namespace

extern "C" {

QD_augusta_data_t *QD_augusta_data(QD_t *md) {
    return md != nullptr ? static_cast<QD_augusta_data_t *>(md->driver_data) : nullptr;
}

QD_augusta_data_t *QD_augusta_data_create(QD_t *md) {
    auto *d = new QD_augusta_data_t;
    d->messenger = QD_messaging_idtech_create(md);
    // A device without its own loop gets its timer on the library loop; QD_augusta_reinit_timer
    // later rebuilds it on another one.
    d->poll_timer = Q_event_timer_add(md->loop != nullptr ? md->loop : qd::lib_loop(), poll_timer_cb, md);
    return d;
}

void QD_augusta_data_destroy(QD_augusta_data_t *d) {
    if (d == nullptr) {
        return;
    }
    // The timer goes before the record, since its callback reaches the record through the device.
    // Only the record is passed in, so md->driver_data is not cleared here.
    if (d->poll_timer != nullptr) {
        Q_event_timer_remove(d->poll_timer);
    }
    QD_messaging_idtech_destroy(d->messenger);
    delete d;
}

void QD_augusta_reinit_timer(QD_t *md, Q_event_t *loop) {
    QD_augusta_data_t *d = QD_augusta_data(md);
    if (d == nullptr || loop == nullptr) {
        return;
    }
    // A timer belongs to the loop it was added to, so it is removed and added again. Nothing here
    // restarts a poll that was running on the old one.
    if (d->poll_timer != nullptr) {
        Q_event_timer_remove(d->poll_timer);
    }
    d->poll_timer = Q_event_timer_add(loop, poll_timer_cb, md);
    QD_messaging_idtech_reinit_timer(d->messenger, loop);
}

void QD_augusta_clear_state(QD_t *md, bool all) {
    QD_augusta_data_t *d = QD_augusta_data(md);
    if (d == nullptr) {
        return;
    }
    // Without all, keys 1 to 8 keep their values and removal begins at 9; with all it begins at 1.
    // The upper bound is inclusive, so a new key must not lie above AUG_LAST_KEY.
    for (uint64_t k = all ? 1 : 9; k <= AUG_LAST_KEY; ++k) {
        Q_hash_multi_u64_remove(md->driver_state, k);
    }
    // While a bootloader switch is pending, the update's location, name and data have to outlive
    // the operation that set them.
    if (!d->bootloader_pending) {
        d->saved_location.clear();
        d->update_name.clear();
        d->update_data.clear();
    }
}

int QD_augusta_send_standard_request(QD_t *md, uint64_t *, const char *hex) {
    QD_augusta_data_t *d = QD_augusta_data(md);
    if (d == nullptr) {
        return Q_SM_ERROR;
    }
    // Set again for each request, because transaction acknowledgements and status polls leave the
    // limit at 0. Three resends 500 ms apart end at about 1500 ms, inside the 2000 ms operation
    // timer.
    QD_messaging_idtech_set_max_resends(d->messenger, 3);
    QD_messaging_idtech_set_resend_interval_ms(d->messenger, 500);
    QD_messaging_idtech_send_message_hex(d->messenger, hex);
    Q_event_timer_start(md->op_timer, 2000);
    return Q_SM_NEXT;
}

int QD_augusta_receive_response(QD_t *md, uint64_t *next, const char *name, const uint16_t *accepted,
                                size_t count, uint64_t wait_state, Q_parser_t **out, uint16_t *code) {
    *out = nullptr;
    Q_parser_t *p = QD_idtech_read_message(md);
    if (p == nullptr) {
        return Q_SM_WAIT;
    }
    QD_augusta_data_t *d = QD_augusta_data(md);
    int r = QD_nga_handle_acknak_byte_ext(p, md, name, d->messenger, accepted, count, nullptr, 0, code);
    // Not the final answer yet: resending and the operation timer keep running, and the flow
    // re-enters wait_state for the next frame.
    if (r == Q_SM_WAIT) {
        Q_parser_destroy(p);
        *next = wait_state;
        return Q_SM_NEXT;
    }
    QD_messaging_idtech_stop_resending(d->messenger);
    Q_event_timer_stop(md->op_timer);
    if (r != Q_SM_NEXT) {
        Q_parser_destroy(p);
        return r;
    }
    *out = p;
    // -1 lies outside the state machine answers and means accepted: the caller now owns *out and
    // must destroy it. On the other returns *out is null.
    return -1;
}

int QD_augusta_receive_empty_response(QD_t *md, uint64_t *next, const char *name, const uint16_t *accepted,
                                      size_t count, uint64_t wait_state) {
    Q_parser_t *p = nullptr;
    int r = QD_augusta_receive_response(md, next, name, accepted, count, wait_state, &p, nullptr);
    if (r != -1) {
        return r;
    }
    Q_parser_destroy(p);
    return Q_SM_NEXT;
}

bool QD_augusta_run_augusta_pre(void *md, int *, uint64_t *) {
    QD_augusta_data_t *d = QD_augusta_data(static_cast<QD_t *>(md));
    // Tests the two low model bits: models 1, 2 and 3 pass, 0 and 4 do not.
    return d != nullptr && (d->model & 3u) != 0;
}

char *QD_augusta_get_loas(void) {
    return Q_strdup_printf("%s", "id,termtype,termcaps,addltermcaps,pinbypass\n5C,21,6028C8,F000F0A001,no\n"
                                 "4C,25,6008C8,6000F05001,no\n");
}

} // extern "C"

extern "C" int QD_augusta_check_for_output_message(Q_parser_t *p, QD_t *md, const char *name,
                                                   Q_list_u64_t *tags, Q_list_str_t *texts) {
    static const uint8_t header[3] = {0x49, 0x72, 0x01};
    return nga::check_output_message(md, p, name, tags, texts, header, true);
}

extern "C" int QD_augusta_receive_status_check(QD_t *md, uint64_t *next, bool *repoll, bool want_seated,
                                               uint64_t wait_state) {
    QD_augusta_data_t *d = QD_augusta_data(md);
    *repoll = false;
    Q_parser_t *p = QD_idtech_read_message(md);
    if (d == nullptr || p == nullptr) {
        return Q_SM_WAIT;
    }
    static const char *const name = "icc status check response";
    // A refusal that is asked again leaves the operation's code and text as
    // they were.
    QD_result_t before = md->result;
    // The text is copied before the reply is judged, as the handler may replace the entry this
    // pointer refers to.
    const char *e = md->result_dict != nullptr ? Q_hash_dict_get(md->result_dict, "error") : nullptr;
    std::string before_error = e != nullptr ? e : "";
    bool had_error = e != nullptr;
    int r = QD_nga_handle_acknak_byte_ext(p, md, name, d->messenger, nullptr, 0, nullptr, 0, nullptr);
    int answer = Q_SM_NEXT;
    uint8_t status = 0;
    if (r == Q_SM_WAIT) {
        *next = wait_state;
        *repoll = true;
    } else if (r != Q_SM_NEXT) {
        // A refused or unreadable answer is asked again, up to the third.
        if (++d->status_failures <= 2) {
            *repoll = true;
            md->result = before;
            if (had_error) {
                nga::set_result(md, "error", before_error);
            } else if (md->result_dict != nullptr) {
                Q_hash_dict_remove(md->result_dict, "error");
            }
        } else {
            answer = r;
        }
    } else if (!Q_parser_read_byte(p, &status)) {
        QD_idtech_log_error(md, QD_RESULT_DEVICE_ERROR, "icc status check - invalid response message");
        answer = Q_SM_ERROR;
    } else {
        // Only bit 1 counts: 0x02 and 0x03 mean seated, 0x01 does not. A readable status also
        // resets the failure count, so just consecutive refusals add up.
        bool seated = (status & 0x02) != 0;
        QD_dev_log(md, QD_LOG_DEBUG, "card seated: %s", seated ? "yes" : "no");
        *repoll = seated != want_seated;
        d->status_failures = 0;
    }
    Q_parser_destroy(p);
    // While polling goes on both timers are left alone: the operation timer bounds the whole wait,
    // and the poll timer spaces the requests.
    if (!*repoll) {
        Q_event_timer_stop(md->op_timer);
        Q_event_timer_stop(d->poll_timer);
    }
    return answer;
}
