// Signature capture: pen segments in the unit square become a small bilevel
// image, written as TIFF (fax group 4) or PNG and appended raw, as hex or as
// Base64.  The rasteriser works row by row on the bit image: for each row a
// segment can reach it finds the column nearest the segment and widens the
// run both ways while pixel centres stay within the pen's radius.
//
// Coordinates come from terminals, so they are clamped in floating point
// before they become pixel indices: a point a little left of or above the
// signing area must not wrap around to a huge unsigned column.
#include "image_util.h"

#include <kestrix/kestrix.h>

#include <corlane/codec.h>

#include <cmath>
#include <deque>
#include <new>

using namespace kestrix;

namespace {

constexpr double kBoxW = 400.0;
constexpr double kBoxH = 80.0;
constexpr double kMinRadius = 0.72;

double sqdist_point_segment(double px, double py, double x1, double y1, double x2, double y2) {
    double dx = x2 - x1;
    double dy = y2 - y1;
    double len2 = dx * dx + dy * dy;
    double t = (px - x1) * dx + (py - y1) * dy;
    if (t <= 0 || len2 < 0.00001) {
        return (px - x1) * (px - x1) + (py - y1) * (py - y1);
    }
    if (t >= len2) {
        return (px - x2) * (px - x2) + (py - y2) * (py - y2);
    }
    double cross = (px - x1) * dy - (py - y1) * dx;
    return cross * cross / len2;
}

struct Raster {
    uint32_t w;
    uint32_t h;
    double r;
    std::vector<uint8_t> bits;

    void segment(double x1, double y1, double x2, double y2) {
        double X1 = x1 * w;
        double Y1 = y1 * h;
        double X2 = x2 * w;
        double Y2 = y2 * h;
        double dY = Y2 - Y1;
        double step = std::fabs(dY) >= 0.0001 ? (X2 - X1) / dY : 0.0;
        // The end with the smaller Y first.
        double xa = X1;
        double ya = Y1;
        double xb = X2;
        double yb = Y2;
        if (ya > yb) {
            std::swap(xa, xb);
            std::swap(ya, yb);
        }
        double lo = std::floor(ya - r);
        double hi = std::floor(yb + r);
        if (hi < 0 || lo > h - 1.0) {
            return;
        }
        lo = lo < 0 ? 0 : lo;
        hi = hi > h - 1.0 ? h - 1.0 : hi;
        double r2 = r * r;
        for (auto y = static_cast<uint32_t>(lo); y <= static_cast<uint32_t>(hi); ++y) {
            double yc = y + 0.5;
            double x = yc <= ya ? xa : yc >= yb ? xb : xa + (yc - ya) * step;
            double cx = std::floor(x);
            cx = cx < 0 ? 0 : cx > w - 1.0 ? w - 1.0 : cx;
            auto c = static_cast<uint32_t>(cx);
            auto inside = [&](uint32_t col) {
                return sqdist_point_segment(col + 0.5, yc, X1, Y1, X2, Y2) <= r2;
            };
            if (!inside(c)) {
                continue;
            }
            uint32_t left = c;
            while (left > 0 && inside(left - 1)) {
                --left;
            }
            uint32_t right = c;
            while (right + 1 < w && inside(right + 1)) {
                ++right;
            }
            set_bits(bits.data(), size_t{y} * w + left, right - left + 1);
        }
    }
};

} // namespace

bool QD_sigcap_write_buf(Q_buf_t *out, int format, int encoding, double aspect, double pen,
                         QD_sigcap_seg_cb cb, const char *description, void *arg) {
    if (out == nullptr || cb == nullptr || !(aspect > 0) || !(pen > 0) || !std::isfinite(aspect) ||
        !std::isfinite(pen)) {
        return false;
    }
    int file_format;
    switch (format) {
    case QD_SIGCAP_FORMAT_TIFF:
        file_format = Q_BILEVEL_FORMAT_TIFF;
        break;
    case QD_SIGCAP_FORMAT_PNG:
        file_format = Q_BILEVEL_FORMAT_PNG;
        break;
    default:
        return false;
    }
    if (encoding < QD_SIGCAP_ENCODING_RAW || encoding > QD_SIGCAP_ENCODING_BASE64) {
        return false;
    }
    // Fit a box of 400 x 80; an extreme aspect still keeps one pixel.
    double w = kBoxW;
    double h = kBoxH;
    if (aspect <= 0.2) {
        h = std::floor(aspect * kBoxW + 0.5);
    } else {
        w = std::floor(kBoxH / aspect + 0.5);
    }
    Raster ras;
    ras.w = static_cast<uint32_t>(w < 1 ? 1 : w);
    ras.h = static_cast<uint32_t>(h < 1 ? 1 : h);
    ras.r = ras.w * pen;
    if (!(ras.r >= kMinRadius)) {
        ras.r = kMinRadius;
    }
    // A pen wider than the image paints it all; no need to go further.
    if (ras.r > kBoxW) {
        ras.r = kBoxW;
    }
    try {
        ras.bits.assign((size_t{ras.w} * ras.h + 7) / 8, 0);
        for (;;) {
            float x1 = 0;
            float y1 = 0;
            float x2 = 0;
            float y2 = 0;
            if (!cb(&x1, &y1, &x2, &y2, arg)) {
                break;
            }
            if (!std::isfinite(x1) || !std::isfinite(y1) || !std::isfinite(x2) || !std::isfinite(y2)) {
                continue;
            }
            ras.segment(x1, y1, x2, y2);
        }
        size_t flen = 0;
        uint8_t *file = Q_bilevel_to_file(file_format, ras.bits.data(), ras.bits.size(), ras.w, ras.h,
                                          description, 0, &flen);
        if (file == nullptr) {
            return false;
        }
        bool ok;
        if (encoding == QD_SIGCAP_ENCODING_RAW) {
            ok = Q_buf_add(out, file, flen);
        } else {
            char *text = Q_bincodec_encode_alloc(
                encoding == QD_SIGCAP_ENCODING_HEX ? Q_BINCODEC_HEX : Q_BINCODEC_BASE64, file, flen, 0);
            ok = text != nullptr && Q_buf_add_str(out, text);
            std::free(text);
        }
        std::free(file);
        return ok;
    } catch (const std::bad_alloc &) {
        return false;
    }
}

// ---- stroke lists and the drivers' segment callbacks ----

struct QD_sig_strokes {
    struct Point {
        float x;
        float y;
        bool pen_up;
    };
    std::vector<Point> points;
    size_t next = 0;
    bool have_last = false;
    float lx = 0;
    float ly = 0;
};

QD_sig_strokes_t *QD_sig_strokes_create(void) {
    return new (std::nothrow) QD_sig_strokes;
}
void QD_sig_strokes_destroy(QD_sig_strokes_t *s) {
    delete s;
}

bool QD_sig_strokes_add(QD_sig_strokes_t *s, float x, float y, bool pen_up) {
    if (s == nullptr) {
        return false;
    }
    try {
        s->points.push_back({x, y, pen_up});
    } catch (const std::bad_alloc &) {
        return false;
    }
    return true;
}

void QD_sig_strokes_rewind(QD_sig_strokes_t *s) {
    if (s != nullptr) {
        s->next = 0;
        s->have_last = false;
    }
}

namespace {

// A point that starts a stroke (or the very first point) only becomes the
// last point; any other point gives the segment from the last point to it.
bool strokes_next(float *x1, float *y1, float *x2, float *y2, void *arg) {
    if (x1 != nullptr) {
        *x1 = 0;
    }
    if (y1 != nullptr) {
        *y1 = 0;
    }
    if (x2 != nullptr) {
        *x2 = 0;
    }
    if (y2 != nullptr) {
        *y2 = 0;
    }
    auto *s = static_cast<QD_sig_strokes *>(arg);
    if (s == nullptr || x1 == nullptr || y1 == nullptr || x2 == nullptr || y2 == nullptr) {
        return false;
    }
    while (s->next < s->points.size()) {
        const auto &p = s->points[s->next++];
        bool starts = p.pen_up || !s->have_last;
        float px = s->lx;
        float py = s->ly;
        s->lx = p.x;
        s->ly = p.y;
        s->have_last = true;
        if (!starts) {
            *x1 = px;
            *y1 = py;
            *x2 = p.x;
            *y2 = p.y;
            return true;
        }
    }
    return false;
}

} // namespace

bool QD_rba_sig_seg_cb(float *x1, float *y1, float *x2, float *y2, void *strokes) {
    return strokes_next(x1, y1, x2, y2, strokes);
}
bool QD_upp_sig_seg_cb(float *x1, float *y1, float *x2, float *y2, void *strokes) {
    return strokes_next(x1, y1, x2, y2, strokes);
}
bool QD_epe_sig_seg_cb(float *x1, float *y1, float *x2, float *y2, void *strokes) {
    return strokes_next(x1, y1, x2, y2, strokes);
}

struct QD_sig_segments {
    struct Seg {
        uint64_t x1, y1, x2, y2;
    };
    uint64_t width = 0;
    uint64_t height = 0;
    std::deque<Seg> segs;
};

QD_sig_segments_t *QD_sig_segments_create(uint64_t width, uint64_t height) {
    auto *s = new (std::nothrow) QD_sig_segments;
    if (s != nullptr) {
        s->width = width;
        s->height = height;
    }
    return s;
}

void QD_sig_segments_destroy(QD_sig_segments_t *s) {
    delete s;
}

bool QD_sig_segments_add(QD_sig_segments_t *s, uint64_t x1, uint64_t y1, uint64_t x2, uint64_t y2) {
    if (s == nullptr) {
        return false;
    }
    try {
        s->segs.push_back({x1, y1, x2, y2});
    } catch (const std::bad_alloc &) {
        return false;
    }
    return true;
}

size_t QD_sig_segments_count(const QD_sig_segments_t *s) {
    return s == nullptr ? 0 : s->segs.size();
}

bool QD_pax_sig_seg_cb(float *x1, float *y1, float *x2, float *y2, void *segments) {
    for (float *o : {x1, y1, x2, y2}) {
        if (o != nullptr) {
            *o = 0;
        }
    }
    auto *s = static_cast<QD_sig_segments *>(segments);
    if (s == nullptr || x1 == nullptr || y1 == nullptr || x2 == nullptr || y2 == nullptr || s->segs.empty()) {
        return false;
    }
    QD_sig_segments::Seg g = s->segs.front();
    s->segs.pop_front();
    // A signature that is a single vertical or horizontal line has no extent
    // across it; its coordinate is 0 rather than a division by zero.
    auto scale = [](uint64_t v, uint64_t extent) {
        return extent == 0 ? 0.0f : static_cast<float>(static_cast<double>(v) / static_cast<double>(extent));
    };
    *x1 = scale(g.x1, s->width);
    *y1 = scale(g.y1, s->height);
    *x2 = scale(g.x2, s->width);
    *y2 = scale(g.y2, s->height);
    return true;
}
