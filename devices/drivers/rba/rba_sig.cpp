// Signature capture on an RBA terminal: the customer signs, the driver
// reads the captured vectors back from terminal variables (up to ten
// blocks) and draws them into a TIFF image through the framework's
// signature writer.  The decoder turns the terminal's vector format into
// pen segments in the unit square.
#include "rba/rba_flows.h"
#include "rba/rba_prompt.h"

#include <corlane/buf.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <string>

// Collects the signature blocks in one buffer, decodes them into pen segments and hands those to
// the image writer. The decoder walks the data twice: QD_rba_sig_create measures the strokes to
// set offsets and scales, then rewinds, and the segment callback reads the same points again while
// the image is drawn. This struct carries the position and pen state between calls, so both passes
// must start from the same state. The parser is borrowed: it must outlive the decoder and is
// released by whoever created it.
struct QD_rba_sig {
    Q_parser_t *p = nullptr;
    int32_t x = 0, y = 0;
    float last_x = 0, last_y = 0;
    float x_scale = 0, y_scale = 0;
    int32_t x_off = 0, y_off = 0;
    bool pen_up = true;
    size_t segments = 0;
};

namespace {

// Space kept around the strokes, in terminal units.
constexpr int32_t MARGIN = 6;
// Slightly more than both margins together. It keeps the far edge below 1 and the divisor above
// zero, even for a single dot.
constexpr float EXTENT_PAD = 12.0832f;
// The highest coordinate a marker and its point can give, 1536 + 511. Subtracting y from it turns
// the vertical axis over.
constexpr int32_t Y_TOP = 2047;

// END covers both finished data and a point cut short; whether the parser is empty tells them
// apart.
enum class PointRead { END, POINT };

// The next point of the data (markers and ignored bytes are taken on the
// way); *started tells that the point begins a stroke.  A point cut short
// stays unread, so the caller can tell the data was not whole.
PointRead next_point(QD_rba_sig_t *s, bool *started) {
    for (;;) {
        uint8_t b0 = 0;
        // Only peeks, since the first byte decides whether one byte or three are to be taken.
        if (!Q_parser_peek_byte(s->p, 0, &b0)) {
            return PointRead::END;
        }
        if (b0 < 0x20) {
            // The terminal ends its data here; what follows is padding.
            Q_parser_consume(s->p, Q_parser_len(s->p));
            return PointRead::END;
        }
        // A marker lifts the pen and gives the top two bits of each coordinate: 0x66 sets x to 512
        // and y to 1024.
        if (b0 >= 0x60 && b0 <= 0x6F) {
            Q_parser_consume(s->p, 1);
            s->pen_up = true;
            s->x = (b0 & 0x0C) << 7;
            s->y = (b0 & 0x03) << 9;
            continue;
        }
        if (b0 >= 0x70 && b0 <= 0x7F) {
            Q_parser_consume(s->p, 1);
            continue;
        }
        uint8_t b[3];
        // All three bytes must be there before any is taken, so a partial point remains in the
        // parser.
        if (!Q_parser_peek(s->p, b, 3)) {
            return PointRead::END;
        }
        Q_parser_consume(s->p, 3);
        // Each byte carries six bits. The first gives the upper bits of x, the second those of y,
        // and the third the lower three of both. Bytes 0x21, 0x22, 0x2B become 1, 2 and 11, so dx
        // is 8 + 1 = 9 and dy is 16 + 3 = 19.
        int32_t c0 = b[0] - 0x20, c1 = b[1] - 0x20, c2 = b[2] - 0x20;
        int32_t dx = ((c0 << 3) & 0x1F8) | ((c2 >> 3) & 7);
        int32_t dy = ((c1 << 3) & 0x1F8) | (c2 & 7);
        *started = s->pen_up;
        if (s->pen_up) {
            // After a marker the point is absolute: the marker gave the top
            // bits.
            s->x += dx;
            s->y += dy;
        } else {
            // With the pen down the nine bits are a signed step from the last point: 0x1FE, or
            // 510, means 2 back.
            s->x += dx >= 0x100 ? dx - 0x200 : dx;
            s->y += dy >= 0x100 ? dy - 0x200 : dy;
        }
        s->pen_up = false;
        return PointRead::POINT;
    }
}

void scaled(const QD_rba_sig_t *s, float *x, float *y) {
    *x = (static_cast<float>(s->x - s->x_off) + 0.5f) * s->x_scale;
    *y = (static_cast<float>((Y_TOP - s->y) - s->y_off) + 0.5f) * s->y_scale;
}

} // namespace

extern "C" {

QD_rba_sig_t *QD_rba_sig_create(Q_parser_t *p) {
    if (p == nullptr || Q_parser_is_empty(p)) {
        return nullptr;
    }
    auto *s = new QD_rba_sig_t{};
    s->p = p;
    // Measuring consumes the data, so the start is marked first and returned to below.
    Q_parser_mark(p);
    int32_t min_x = INT32_MAX, min_y = INT32_MAX, max_x = 0, max_y = 0;
    bool started = false, any = false;
    while (next_point(s, &started) == PointRead::POINT) {
        any = true;
        int32_t fy = Y_TOP - s->y;
        min_x = std::min(min_x, s->x);
        max_x = std::max(max_x, s->x);
        min_y = std::min(min_y, fy);
        max_y = std::max(max_y, fy);
    }
    // Without any point the minimum would still be INT32_MAX and spoil the extents, so all four
    // are set to zero.
    if (!any) {
        min_x = max_x = min_y = max_y = 0;
    }
    // Strokes near the edge get less margin instead of a negative offset: a minimum of 3 gives 0,
    // one of 100 gives 94.
    s->x_off = std::max(min_x - MARGIN, 0);
    s->y_off = std::max(min_y - MARGIN, 0);
    s->x_scale = 1.0f / (static_cast<float>(max_x - min_x) + EXTENT_PAD);
    s->y_scale = 1.0f / (static_cast<float>(max_y - min_y) + EXTENT_PAD);
    Q_parser_rewind(p);
    // The second pass has to start as the first did. A position or pen state left over would shift
    // or join strokes.
    s->x = s->y = 0;
    s->pen_up = true;
    return s;
}

float QD_rba_sig_aspect(const QD_rba_sig_t *s) {
    // Each axis is scaled to the unit square on its own, so the true shape is kept here as height
    // over width: 200 wide and 50 high gives 62.0832 / 212.0832, about 0.29.
    return s != nullptr && s->y_scale != 0 ? s->x_scale / s->y_scale : 0;
}

float QD_rba_sig_norm_pen(void) {
    return 0.00295f;
}

bool QD_rba_sig_decoder_seg_cb(float *x1, float *y1, float *x2, float *y2, void *arg) {
    if (x1 == nullptr || y1 == nullptr || x2 == nullptr || y2 == nullptr || arg == nullptr) {
        return false;
    }
    *x1 = *y1 = *x2 = *y2 = 0;
    auto *s = static_cast<QD_rba_sig_t *>(arg);
    bool started = false;
    // One call returns one segment. Points A, B and C of a stroke give A to B, then B to C.
    while (next_point(s, &started) == PointRead::POINT) {
        float x = 0, y = 0;
        scaled(s, &x, &y);
        // The first point of a stroke is only remembered, so separate strokes are not joined and a
        // lone dot yields no segment.
        if (started) {
            s->last_x = x;
            s->last_y = y;
            continue;
        }
        *x1 = s->last_x;
        *y1 = s->last_y;
        *x2 = x;
        *y2 = y;
        s->last_x = x;
        s->last_y = y;
        s->segments++;
        return true;
    }
    return false;
}

void QD_rba_sig_destroy(QD_rba_sig_t *s) {
    delete s;
}

void QD_rba_sig_frame(const QD_rba_sig_t *s, int32_t *x_off, int32_t *y_off, float *x_scale, float *y_scale) {
    // Without a decoder the outputs are left as they were; otherwise all four pointers must be
    // valid.
    if (s == nullptr) {
        return;
    }
    *x_off = s->x_off;
    *y_off = s->y_off;
    *x_scale = s->x_scale;
    *y_scale = s->y_scale;
}

} // extern "C"

using namespace rbaf;

namespace {

// The states of the signature machine.
#define RBA_SIG_STATES(S)                                                                                    \
    S(REQUEST, 1)                                                                                            \
    S(WAIT, 2)                                                                                               \
    S(COUNT_REQUEST, 3)                                                                                      \
    S(COUNT, 4)                                                                                              \
    S(BLOCK_REQUEST, 5)                                                                                      \
    S(BLOCK, 6)                                                                                              \
    S(PROCESS, 7)
// BLOCK_REQUEST and BLOCK form a loop, run once for each block, before PROCESS is reached.
Q_SM_STATES(rba_sig, RBA_SIG_STATES)
#undef RBA_SIG_STATES

constexpr uint32_t FLAGS_SIG = FLAGS | Q_SM_FLAG_CLEANUP_ON_DONE;
static_assert(FLAGS_SIG == 144);
// Block numbers are appended as a single digit, 0 to 9, so more than ten would no longer give a
// variable name of the right length.
constexpr size_t MAX_BLOCKS = 10;

void buf_free(void *p) {
    Q_buf_destroy(static_cast<Q_buf_t *>(p));
}

Q_buf_t *sig_data(QD_t *h) {
    // The buffer still belongs to the state table; the caller must not free it.
    return static_cast<Q_buf_t *>(Q_hash_multi_u64_get_ptr_direct(st(h), RBA_SIG_DATA));
}

int sig_request(void *d, uint64_t *) {
    QD_t *h = dev(d);
    // Count, index and buffer are set up before the request, so nothing of an earlier capture is
    // mixed in. The table gets buf_free to release the buffer if sig_process never takes it.
    Q_hash_multi_u64_insert_int(st(h), RBA_SIG_BLOCKS, 0);
    Q_hash_multi_u64_insert_uint(st(h), RBA_SIG_INDEX, 0);
    Q_hash_multi_u64_insert_ptr(st(h), RBA_SIG_DATA, Q_buf_create(0), buf_free);
    send(h, "20." + display_text(h, 96), RBA_TIMEOUT_CARD);
    return Q_SM_NEXT;
}

int sig_wait(void *d, uint64_t *) {
    QD_t *h = dev(d);
    std::string body;
    if (!reply(h, 20, body)) {
        return Q_SM_WAIT;
    }
    if (body.empty()) {
        QD_dev_rba_set_result(h, QD_RESULT_DEVICE_ERROR, "Status not returned");
        return Q_SM_ERROR;
    }
    // '0' means the signature was captured and '1' that it was canceled; any other status is a
    // device error.
    if (body[0] == '0') {
        return Q_SM_NEXT;
    }
    if (body[0] == '1') {
        QD_dev_rba_set_result(h, QD_RESULT_CANCEL, "Canceled");
        return Q_SM_ERROR;
    }
    QD_dev_rba_set_result(h, QD_RESULT_DEVICE_ERROR, "Device error");
    return Q_SM_ERROR;
}

int sig_count_request(void *d, uint64_t *) {
    send(dev(d), "29.10000712", RBA_TIMEOUT_DEFAULT);
    return Q_SM_NEXT;
}

int sig_count(void *d, uint64_t *) {
    QD_t *h = dev(d);
    std::string body;
    if (!reply(h, 29, body)) {
        return Q_SM_WAIT;
    }
    // Checks the status and variable name together and requires at least one byte of value:
    // "200007123" reports 3 blocks.
    if (body.size() <= 8 || body.compare(0, 8, "20000712") != 0) {
        QD_dev_rba_set_result(h, QD_RESULT_DEVICE_ERROR, "Could not read number of signature blocks");
        return Q_SM_ERROR;
    }
    std::string rest = body.substr(8);
    char *end = nullptr;
    // The digit test refuses the signs and spaces strtoll would accept, and 18 digits cannot
    // overflow it. If either test fails, end stays null and n is 0.
    long long n = std::isdigit(static_cast<unsigned char>(rest[0])) && rest.size() <= 18
                      ? std::strtoll(rest.c_str(), &end, 10)
                      : 0;
    if (n == 0 || end == nullptr || *end != '\0') {
        // Nothing to draw: the service falls back to a paper signature.
        QD_dev_log(h, QD_LOG_DEBUG,
                   "signature capture failed: could not determine number of signature blocks");
        return Q_SM_DONE;
    }
    QD_dev_log(h, QD_LOG_DEBUG, "signature capture has %lld total blocks", n);
    Q_hash_multi_u64_insert_int(st(h), RBA_SIG_BLOCKS, n);
    // Unlike an unreadable count, one above the limit is an error.
    if (n > static_cast<long long>(MAX_BLOCKS)) {
        QD_dev_rba_set_result(h, QD_RESULT_DEVICE_ERROR, "Invalid number of blocks returned");
        return Q_SM_ERROR;
    }
    return Q_SM_NEXT;
}

int sig_block_request(void *d, uint64_t *) {
    QD_t *h = dev(d);
    unsigned long long i = key_uint(h, RBA_SIG_INDEX);
    QD_dev_log(h, QD_LOG_DEBUG, "signature capture requesting block %llu", i + 1);
    send(h, "29.1000070" + std::to_string(i), RBA_TIMEOUT_DEFAULT);
    return Q_SM_NEXT;
}

int sig_block(void *d, uint64_t *next) {
    QD_t *h = dev(d);
    std::string body;
    // Loops because an answer for another block may come first and the right one may already be
    // waiting behind it.
    while (reply(h, 29, body)) {
        if (body.empty()) {
            QD_dev_rba_set_result(h, QD_RESULT_DEVICE_ERROR, "Error reading response");
            return Q_SM_ERROR;
        }
        if (body[0] == '6') {
            return Q_SM_DONE;
        }
        if (body[0] != '2') {
            QD_dev_rba_set_result(h, QD_RESULT_DEVICE_ERROR, "Error getting signature data");
            return Q_SM_ERROR;
        }
        uint64_t i = key_uint(h, RBA_SIG_INDEX);
        std::string prefix = "2000070" + std::to_string(i);
        // The answer must name the block now wanted, so blocks are appended in order and none
        // twice.
        if (body.compare(0, prefix.size(), prefix) != 0) {
            // An answer for another block: the wait for ours goes on.
            Q_event_timer_start(h->op_timer, RBA_TIMEOUT_DEFAULT);
            continue;
        }
        Q_buf_t *data = sig_data(h);
        if (data != nullptr) {
            Q_buf_add(data, body.data() + prefix.size(), body.size() - prefix.size());
        }
        Q_hash_multi_u64_insert_uint(st(h), RBA_SIG_INDEX, i + 1);
        // With 3 blocks, index 1 leads to another request and index 2 to PROCESS.
        int64_t count = 0;
        Q_hash_multi_u64_get_int(st(h), RBA_SIG_BLOCKS, &count);
        *next = static_cast<int64_t>(i + 1) < count ? rba_sig::BLOCK_REQUEST : rba_sig::PROCESS;
        return Q_SM_NEXT;
    }
    return Q_SM_WAIT;
}

int sig_process(void *d, uint64_t *) {
    QD_t *h = dev(d);
    Q_buf_t *data = sig_data(h);
    if (data == nullptr || Q_buf_len(data) == 0) {
        return Q_SM_DONE;
    }
    // Taking the buffer out of the table moves ownership here, which is why it is destroyed at the
    // end.
    data = static_cast<Q_buf_t *>(Q_hash_multi_u64_take_ptr(st(h), RBA_SIG_DATA));
    Q_parser_t *p = Q_parser_create_data(Q_buf_data(data), Q_buf_len(data));
    QD_rba_sig_t *sig = QD_rba_sig_create(p);
    Q_buf_truncate(data, 0);
    if (sig == nullptr) {
        QD_dev_log(h, QD_LOG_WARN, "signature capture failed: empty (no sig data)");
    } else if (!QD_sigcap_write_buf(data, QD_SIGCAP_FORMAT_TIFF, QD_SIGCAP_ENCODING_BASE64,
                                    QD_rba_sig_aspect(sig), QD_rba_sig_norm_pen(), QD_rba_sig_decoder_seg_cb,
                                    nullptr, sig)) {
        QD_dev_log(h, QD_LOG_WARN, "signature capture failed: error during TIFF conversion");
    } else if (!Q_parser_is_empty(p)) {
        // Tested only after the writer has run, because its callbacks consume the points. Bytes
        // still left mean a point was cut short.
        QD_dev_log(h, QD_LOG_WARN,
                   "signature capture failed: error parsing Ingenico vector signature format");
    } else if (sig->segments == 0 || Q_buf_len(data) == 0) {
        // Data made up of dots alone has points but no segments, so it counts as empty.
        QD_dev_log(h, QD_LOG_WARN, "signature capture failed: empty (no sig data)");
    } else {
        result_set(h, "image",
                   std::string(reinterpret_cast<const char *>(Q_buf_data(data)), Q_buf_len(data)));
    }
    // The decoder goes before the parser it borrows. Failures above are only logged, so the flow
    // still ends as done, without an image.
    QD_rba_sig_destroy(sig);
    Q_parser_destroy(p);
    Q_buf_destroy(data);
    return Q_SM_DONE;
}

} // namespace

extern "C" {

Q_state_machine_t *QD_dev_rba_flow_signature(void) {
    Q_state_machine_t *m = machine("Signature", rba_sig::name, FLAGS_SIG);
    // A capture that fails or is canceled once asked for leaves the
    // signature form up: the terminal is reset.
    Q_state_machine_t *cm = QD_dev_rba_cleanup_reset();
    add(m, rba_sig::REQUEST, "Requesting signature", sig_request, cm);
    // Attaching the cleanup machine leaves this reference with the function, so it is released
    // here.
    Q_state_machine_destroy(cm);
    add(m, rba_sig::WAIT, "Waiting for signature data", sig_wait);
    add(m, rba_sig::COUNT_REQUEST, "Requesting the number of signature data blocks", sig_count_request);
    add(m, rba_sig::COUNT, "Waiting for the number of signature data blocks", sig_count);
    add(m, rba_sig::BLOCK_REQUEST, "Requesting signature data block", sig_block_request);
    add(m, rba_sig::BLOCK, "Waiting for signature data block", sig_block);
    add(m, rba_sig::PROCESS, "Processing signature data", sig_process);
    return m;
}

} // extern "C"
