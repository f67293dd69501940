// The EPE signature: the terminal's payment application takes the
// signature and reports it in one payment event as its compact pen-stroke
// record, which is turned into a bilevel image.
#include "epe/epe_flows_int.h"

#include <corlane/buf.h>
#include <corlane/clock.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The states of the signature machine.
#define EPE_SIG_STATES(S)                                                                                    \
    S(CANCEL, 1)                                                                                             \
    S(REQUEST, 2)                                                                                            \
    S(RESPONSE, 3)                                                                                           \
    S(POLL, 4)                                                                                               \
    S(EVENT, 5)
// A 408 status in EVENT sends the machine back to POLL, so these two states repeat until a
// signature arrives or something fails.
Q_SM_STATES(epe_sig, EPE_SIG_STATES)
#undef EPE_SIG_STATES

constexpr uint64_t SIGN_MS = 150000;

// Bits of a byte string, most significant first.
class Bits {
  public:
    explicit Bits(const std::vector<uint8_t> &b) : b_(b) {}
    // Takes the next n bits as one number, so the first three bits of 0xA0 give 5. When fewer than
    // n bits are left it fails and leaves both the position and out as they were. n must not
    // exceed 32, or the first bits would be shifted out of the result.
    bool read(unsigned n, uint32_t &out) {
        if (pos_ + n > b_.size() * 8) {
            return false;
        }
        out = 0;
        for (unsigned i = 0; i < n; ++i, ++pos_) {
            // Bit position 10 is in byte 1, shifted right by 5.
            out = (out << 1) | ((b_[pos_ / 8] >> (7 - pos_ % 8)) & 1u);
        }
        return true;
    }
    bool skip(size_t n) {
        if (pos_ + n > b_.size() * 8) {
            return false;
        }
        pos_ += n;
        return true;
    }

  private:
    // A reference, so the vector must outlive the reader.
    const std::vector<uint8_t> &b_;
    // Counted in bits, and never moved past the end of the bytes.
    size_t pos_ = 0;
};

// Coordinates are absolute here, also for points that the record gives as steps.
struct Point {
    int x, y;
    bool starts; // an absolute point: a new stroke
};

struct Record {
    uint32_t width = 0, height = 0;
    // The header holds tenths: a field of 1000 gives 100.0. Zero is allowed and makes draw use
    // fixed sizes.
    double resolution = 0; // horizontal, dots per unit
    std::vector<Point> points;
};

// A 6-bit two's-complement step.
int step(uint32_t v) {
    return v >= 32 ? static_cast<int>(v) - 64 : static_cast<int>(v);
}

// The record's header and its points; false when the header cannot be
// read.  The points end where the bits do, where a field cannot be read or
// at a point outside the area.
bool parse(const std::vector<uint8_t> &bytes, Record &r) {
    Bits b(bytes);
    uint32_t skip = 0, len = 0, w = 0, hgt = 0, xres = 0, yres = 0;
    // The fixed part is ten bytes. len counts what follows the first two, of which the four 16-bit
    // fields take eight; a len of 12 therefore skips 32 more bits before the points. yres is read
    // just to move past it.
    if (!b.read(8, skip) || !b.read(8, len) || !b.read(16, w) || !b.read(16, hgt) || !b.read(16, xres) ||
        !b.read(16, yres) || (len > 8 && !b.skip(8 * static_cast<size_t>(len) - 64))) {
        return false;
    }
    r.width = w;
    r.height = hgt;
    r.resolution = xres / 10.0;
    // Ten bits reach 1023, enough for a side of up to 1024; a longer side takes eleven.
    unsigned xbits = w > 1024 ? 11 : 10, ybits = hgt > 1024 ? 11 : 10;
    int x = 0, y = 0;
    for (;;) {
        uint32_t flag = 0, a = 0, c = 0;
        // One flag bit leads each point: 1 for an absolute position, 0 for two 6-bit steps. Fewer
        // than 13 zero bits left over at the end cannot form a step, so they add no point.
        if (!b.read(1, flag)) {
            break;
        }
        bool starts = flag == 1;
        if (starts) {
            if (!b.read(xbits, a) || !b.read(ybits, c)) {
                break;
            }
            x = static_cast<int>(a);
            y = static_cast<int>(c);
        } else {
            if (!b.read(6, a) || !b.read(6, c)) {
                break;
            }
            x += step(a);
            y += step(c);
        }
        // The negative test has to come before the casts, which would turn -1 into a huge number.
        // The points already stored are kept and the record still counts as read.
        if (x < 0 || y < 0 || static_cast<uint32_t>(x) >= w || static_cast<uint32_t>(y) >= hgt) {
            break;
        }
        // The first point opens a stroke even if it came as a step, which is then counted from
        // 0,0.
        r.points.push_back(Point{x, y, starts || r.points.empty()});
    }
    return true;
}

// The record drawn as a base64 TIFF into image; false (and why in err)
// when it cannot be.
bool draw(const Record &r, std::string &image, const char *&err) {
    // Becomes true once a point continues a stroke. Single dots alone have no line to draw and
    // count as no signature.
    bool segment = false;
    int minx = 0, maxx = 0, miny = 0, maxy = 0;
    for (size_t i = 0; i < r.points.size(); ++i) {
        const Point &p = r.points[i];
        minx = i == 0 ? p.x : std::min(minx, p.x);
        maxx = i == 0 ? p.x : std::max(maxx, p.x);
        miny = i == 0 ? p.y : std::min(miny, p.y);
        maxy = i == 0 ? p.y : std::max(maxy, p.y);
        segment = segment || !p.starts;
    }
    if (!segment) {
        err = "signature entry failed: empty (no signature)";
        return false;
    }
    bool no_res = r.resolution <= 0.0000001;
    // In the same scale as the points. A drawable record has a width of at least 1, as its points
    // passed the bounds in parse, so the margin is above zero and the divisions below hold even
    // for a straight vertical or horizontal line.
    double margin = no_res ? 5 : r.width / r.resolution / 2;
    double sx = 1 / (margin + maxx - minx), sy = 1 / (margin + maxy - miny);
    // Shifts the origin to just before the leftmost and topmost point, but not below zero. With
    // margin 5 and x from 100 to 299, sx is 1/204 and ox is 98, so the ends land at about 0.012
    // and 0.988.
    double ox = std::max(0.0, minx - std::floor(margin / 2)),
           oy = std::max(0.0, miny - std::floor(margin / 2));
    QD_sig_strokes_t *strokes = QD_sig_strokes_create();
    for (const Point &p : r.points) {
        QD_sig_strokes_add(strokes, static_cast<float>(((p.x - ox) + 0.5) * sx),
                           static_cast<float>(((p.y - oy) + 0.5) * sy), p.starts);
    }
    double pen = no_res ? 2.5 / r.width : 0.25 / r.resolution;
    Q_buf_t *buf = Q_buf_create(0);
    // sx / sy is the height of the scaled area over its width: extents of 200 by 100 with the
    // margin give 0.5. The callback gets strokes as its argument, so they are destroyed only after
    // this call.
    bool ok = QD_sigcap_write_buf(buf, QD_SIGCAP_FORMAT_TIFF, QD_SIGCAP_ENCODING_BASE64, sx / sy, pen,
                                  QD_epe_sig_seg_cb, QD_product_desc(), strokes);
    QD_sig_strokes_destroy(strokes);
    if (!ok) {
        err = "signature entry failed: error during TIFF conversion";
    } else if (Q_buf_len(buf) == 0) {
        err = "signature entry failed: empty (no signature)";
        ok = false;
    } else {
        image.assign(reinterpret_cast<const char *>(Q_buf_data(buf)), Q_buf_len(buf));
    }
    Q_buf_destroy(buf);
    return ok;
}

int sig_request(void *d, uint64_t *next) {
    return epe::sent(
        QD_epe_send_get(epe::dev(d), next, "payment/signature", nullptr, EPE_REPLY_MS, "get signature"));
}

// The reply only says whether the terminal will take a signature; the strokes come later in an
// event.
int sig_request_receive(void *d, uint64_t *next) {
    QD_t *h = epe::dev(d);
    QD_epe_response_t r = QD_epe_receive(h, next, true, "get signature response");
    int out = epe::sent(r.result);
    if (r.result == EPE_SENT) {
        if (epe::response_ok(r)) {
            // Started only once the terminal has accepted, and left running through the polls
            // until sig_event stops it.
            QD_epe_overall_start(h, SIGN_MS);
        } else {
            QD_epe_log_error(h, QD_RESULT_CANNOTRUN, "device blocked signature");
            out = Q_SM_ERROR;
        }
    }
    QD_epe_response_clean(&r);
    return out;
}

int sig_poll(void *d, uint64_t *next) {
    Q_hash_dict_t *q = Q_hash_dict_create(4, 75, 0);
    Q_hash_dict_insert(q, "timeout", "400");
    return epe::sent(QD_epe_send_get(epe::dev(d), next, "payment/event", q, EPE_REPLY_MS,
                                     "payment/signature event request"));
}

int sig_event(void *d, uint64_t *next) {
    QD_t *h = epe::dev(d);
    QD_epe_response_t r = QD_epe_receive(h, next, true, "payment/signature event response");
    if (r.result == EPE_WAIT) {
        return Q_SM_WAIT;
    }
    // No event yet. This and the wait above return before the timer is stopped, so the signing
    // time keeps running across polls.
    if (r.result == EPE_SENT && r.status == 408) {
        QD_epe_response_clean(&r);
        *next = epe_sig::POLL;
        return Q_SM_NEXT;
    }
    Q_event_timer_stop(QD_epe_data(h)->overall_timer);
    if (r.result != EPE_SENT) {
        QD_epe_response_clean(&r);
        return Q_SM_ERROR;
    }
    // Comes out of r.values, so it is decoded before r is cleaned.
    const char *sig = r.values != nullptr ? Q_hash_dict_get(r.values, "sig") : nullptr;
    std::vector<uint8_t> bytes;
    Record rec;
    const char *err = nullptr;
    std::string image;
    if (!epe::response_ok(r)) {
        err = "payment/signature failed while waiting for events";
    } else if (sig == nullptr || *sig == '\0') {
        err = "signature entry failed: signature data missing";
    } else {
        Q_buf_t *buf = Q_buf_create(0);
        bool hex = Q_buf_add_hex(buf, sig);
        bytes.assign(Q_buf_data(buf), Q_buf_data(buf) + Q_buf_len(buf));
        Q_buf_destroy(buf);
        int64_t started = Q_time_mono_ms();
        // A string that is not valid hex is reported in the same way as a bad header.
        if (!hex || !parse(bytes, rec)) {
            err = "signature entry failed: error parsing Equinox sig header";
        } else if (draw(rec, image, err)) {
            QD_dev_log(h, QD_LOG_TRACE, "Image parsed and compressed in %0.3f (s)",
                       static_cast<double>(Q_time_mono_ms() - started) / 1000.0);
        }
    }
    QD_epe_response_clean(&r);
    // draw sets err whenever it returns false, so this one test covers each failure above. The
    // messages do not belong to r and can be used after it is cleaned.
    if (err != nullptr) {
        QD_epe_log_error(h, QD_RESULT_DEVICE_ERROR, "%s", err);
        return Q_SM_ERROR;
    }
    Q_hash_dict_insert(qd::result_dict(h), "image", image.c_str());
    return Q_SM_DONE;
}

} // namespace

namespace epe {

// Clears any earlier transaction first, then asks for the signature and polls for its event.
Q_state_machine_t *flow_signature() {
    Q_state_machine_t *m = machine(EPE_FLOW_SIGNATURE, "payment/signature", epe_sig::name);
    add_sub(m, epe_sig::CANCEL, "cancel prior", flow_cancel());
    // Whatever ends the flow afterwards, the terminal's transaction is
    // cleared.
    Q_state_machine_t *cleanup = cleanup_cancel(false);
    add(m, epe_sig::REQUEST, "request signature entry", sig_request, cleanup);
    Q_state_machine_destroy(cleanup);
    add(m, epe_sig::RESPONSE, "request signature entry response", sig_request_receive);
    add(m, epe_sig::POLL, "request payment event (poll)", sig_poll);
    add(m, epe_sig::EVENT, "receive payment event", sig_event);
    return m;
}

} // namespace epe
