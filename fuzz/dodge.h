// A known fault's step-around, shared by the harnesses of composed shapes
// (shapes.cpp) and of the segment rows (segments.cpp).
#pragma once

#include <cmath>
#include <vector>

#include "kernels/polygon/polygon.h"

namespace fuzz {

// Known fault, reported: where a segment or a line touches a rim, the
// affine grid may cut a strip into millions (4 s for a 12 x 12 grid, 30 s
// for 36 x 40). Until it is fixed, such a rim grows by 2^-20 of its size,
// to cross instead. In the unit circle's frame, w -> M^-1 (w - c), the
// line is at distance 1.
inline void dodge_slow(std::vector<fenwok::Primitive> &prims) {
    using fenwok::kDisk, fenwok::kEllipse, fenwok::kHalfPlane;
    for (fenwok::Primitive &q : prims) {
        const bool disk = q.kind == kDisk;
        if (!(disk || q.kind == kEllipse) || !(q.p[2] > 0.0) || !(disk || q.p[3] > 0.0)) continue;
        const double c = disk ? 1.0 : std::cos(q.p[4]), sn = disk ? 0.0 : std::sin(q.p[4]);
        const double ia = 1.0 / q.p[2], ib = 1.0 / (disk ? q.p[2] : q.p[3]);
        const auto unit = [&](double du, double dv, double &x, double &y) {
            x = (c * du + sn * dv) * ia, y = (c * dv - sn * du) * ib;
        };
        // The line through p with direction d (t in [lo, hi]) touches the rim.
        const auto touches = [&](double pu, double pv, double du, double dv, double lo, double hi) {
            double px, py, dx, dy;
            unit(pu - q.p[0], pv - q.p[1], px, py);
            unit(du, dv, dx, dy);
            const double d2 = dx * dx + dy * dy;
            if (!(d2 > 0.0)) return false;
            const double t = -(px * dx + py * dy) / d2;
            const double dist = std::fabs(px * dy - py * dx) / std::sqrt(d2);
            return std::fabs(dist - 1.0) <= 0x1p-30 && t >= lo - 0x1p-30 && t <= hi + 0x1p-30;
        };
        bool touch = false;
        for (std::size_t p = 0; p < prims.size() && !touch; ++p) {
            const fenwok::Primitive &o = prims[p];
            if (o.kind == kHalfPlane)
                touch = touches(o.p[0], o.p[1], -o.p[3], o.p[2], -INFINITY, INFINITY);
            const fenwok::Rings &g = o.rings;
            for (std::size_t r = 0; r < g.count && !touch; ++r)
                for (std::size_t k = g.start[r]; k < g.start[r + 1] && !touch; ++k) {
                    const std::size_t l = k + 1 == g.start[r + 1] ? g.start[r] : k + 1;
                    touch = touches(g.x[k], g.y[k], g.x[l] - g.x[k], g.y[l] - g.y[k], 0.0, 1.0);
                }
        }
        if (touch) q.p[2] *= 1.0 + 0x1p-20, q.p[3] *= disk ? 1.0 : 1.0 + 0x1p-20;
    }
}

}  // namespace fuzz
