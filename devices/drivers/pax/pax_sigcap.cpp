// The terminal's signature text: points "x,y" separated by "^" and ended by
// "~", a pen lift written as the point 0,65535.  The strokes become
// segments shifted to the signing area's corner, which the image writer
// draws scaled by the area's width and height.
#include "pax/pax_int.h"

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <new>
#include <string>
#include <vector>

struct QD_pax_sigcap {
    QD_sig_segments_t *segments = nullptr;
    double aspect = 0;
    double stroke = 0;
};

namespace {

constexpr uint64_t PEN_LIFT_X = 0, PEN_LIFT_Y = 65535;
constexpr size_t MIN_TEXT = 10;

struct Point {
    uint64_t x, y;
    bool lift() const { return x == PEN_LIFT_X && y == PEN_LIFT_Y; }
};

// "x,y": two numbers with one character between them.
bool read_point(const std::string &piece, Point &pt) {
    size_t i = 0;
    auto number = [&](uint64_t &out) {
        size_t start = i;
        while (i < piece.size() && piece[i] >= '0' && piece[i] <= '9') {
            ++i;
        }
        if (i == start || i - start > 9) {
            return false;
        }
        out = std::strtoull(piece.substr(start, i - start).c_str(), nullptr, 10);
        return true;
    };
    if (!number(pt.x) || i >= piece.size()) {
        return false;
    }
    ++i;
    return number(pt.y) && i == piece.size();
}

} // namespace

extern "C" {

QD_pax_sigcap_t *QD_pax_sigcap_create(const char *text) {
    std::string t = text != nullptr ? text : "";
    if (t.size() < MIN_TEXT || t.back() != '~') {
        return nullptr;
    }
    t.pop_back();
    struct Seg {
        Point a, b;
    };
    std::vector<Seg> segs;
    Point prev{PEN_LIFT_X, PEN_LIFT_Y};
    for (const std::string &piece : qd::split(t, '^')) {
        Point pt{};
        if (!read_point(piece, pt)) {
            continue;
        }
        if (prev.lift() || pt.lift()) {
            prev = pt;
            continue;
        }
        segs.push_back({prev, pt});
        prev = pt;
    }
    uint64_t min_x = std::numeric_limits<uint64_t>::max(), min_y = min_x, max_x = 0, max_y = 0;
    for (const Seg &s : segs) {
        for (const Point &p : {s.a, s.b}) {
            min_x = std::min(min_x, p.x);
            min_y = std::min(min_y, p.y);
            max_x = std::max(max_x, p.x);
            max_y = std::max(max_y, p.y);
        }
    }
    // A dot or a straight stroke has no extent across it: no image can be
    // scaled from it, so nothing is divided by it.
    if (segs.empty() || max_x == min_x || max_y == min_y) {
        return nullptr;
    }
    const uint64_t width = max_x - min_x, height = max_y - min_y;
    auto *sig = new (std::nothrow) QD_pax_sigcap_t;
    if (sig == nullptr) {
        return nullptr;
    }
    sig->segments = QD_sig_segments_create(width, height);
    bool ok = sig->segments != nullptr;
    for (const Seg &s : segs) {
        ok = ok &&
             QD_sig_segments_add(sig->segments, s.a.x - min_x, s.a.y - min_y, s.b.x - min_x, s.b.y - min_y);
    }
    if (!ok) {
        QD_pax_sigcap_destroy(sig);
        return nullptr;
    }
    sig->aspect = static_cast<double>(height) / static_cast<double>(width);
    sig->stroke = 0.5 / (2.0 * static_cast<double>(width));
    return sig;
}

void QD_pax_sigcap_destroy(QD_pax_sigcap_t *sig) {
    if (sig != nullptr) {
        QD_sig_segments_destroy(sig->segments);
        delete sig;
    }
}

QD_sig_segments_t *QD_pax_sigcap_segments(QD_pax_sigcap_t *sig) {
    return sig != nullptr ? sig->segments : nullptr;
}

double QD_pax_sigcap_aspect(const QD_pax_sigcap_t *sig) {
    return sig != nullptr ? sig->aspect : 0;
}

double QD_pax_sigcap_stroke(const QD_pax_sigcap_t *sig) {
    return sig != nullptr ? sig->stroke : 0;
}

} // extern "C"
