// Exact orientation of three points (the polygon paths' crossing rule).
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "kernels/dd.h"

namespace fenwok {

// Exact orientation: the sign of (a - c) x (b - c), +1 when a, b, c turn
// counter-clockwise. The differences are exact as double-double pairs and
// are first scaled by the power of two that brings the largest to about
// 2^500, so that no product underflows (a vertex at 5e-324 beside others of
// size 1 would otherwise lose the whole sign); a floating-point filter
// (Shewchuk's bound for this expression) then decides almost every case, and
// the rest is summed exactly as an expansion.

// Adds b to the nonoverlapping expansion e[0 .. n) (increasing magnitude,
// zero-free) and returns its new length.
inline std::size_t grow(double *e, std::size_t n, double b) {
    double q = b;
    std::size_t m = 0;
    for (std::size_t k = 0; k < n; ++k) {
        const DD s = two_sum(q, e[k]);
        q = s.hi;
        if (s.lo != 0.0) e[m++] = s.lo;
    }
    if (q != 0.0) e[m++] = q;
    return m;
}

inline int orient(double ax, double ay, double bx, double by, double cx, double cy) {
    DD a1 = two_sum(ax, -cx), b1 = two_sum(by, -cy), a2 = two_sum(ay, -cy), b2 = two_sum(bx, -cx);
    const double big = std::max(std::max(std::fabs(a1.hi), std::fabs(b1.hi)),
                                std::max(std::fabs(a2.hi), std::fabs(b2.hi)));
    if (!(big > 0.0)) return 0;
    auto nonzero = [](double v) { return v != 0.0 ? std::fabs(v) : INFINITY; };
    const double small = std::min(std::min(nonzero(a1.hi), nonzero(b1.hi)),
                                  std::min(nonzero(a2.hi), nonzero(b2.hi)));
    if (small < 0x1p-400 || big > 0x1p400) {
        // Powers of two scale exactly; 2^shift may not exist as a double.
        const int shift = 500 - std::ilogb(big);
        const double s1 = std::ldexp(1.0, shift / 2), s2 = std::ldexp(1.0, shift - shift / 2);
        for (DD *d : {&a1, &b1, &a2, &b2}) d->hi = (d->hi * s1) * s2, d->lo = (d->lo * s1) * s2;
    }
    const double l = a1.hi * b1.hi, r = a2.hi * b2.hi;
    const double det = l - r;
    constexpr double kBound = (3.0 + 16.0 * 0x1p-53) * 0x1p-53;
    const double bound = kBound * (std::fabs(l) + std::fabs(r));
    if (det > bound) return 1;
    if (-det > bound) return -1;
    const double f[4][2] = {{a1.hi, b1.hi}, {a1.hi, b1.lo}, {a1.lo, b1.hi}, {a1.lo, b1.lo}};
    const double g[4][2] = {{a2.hi, b2.hi}, {a2.hi, b2.lo}, {a2.lo, b2.hi}, {a2.lo, b2.lo}};
    double e[16];
    std::size_t n = 0;
    for (int k = 0; k < 4; ++k) {
        const DD p = two_prod(f[k][0], f[k][1]);
        n = grow(e, n, p.lo);
        n = grow(e, n, p.hi);
        const DD q = two_prod(g[k][0], g[k][1]);
        n = grow(e, n, -q.lo);
        n = grow(e, n, -q.hi);
    }
    return n == 0 ? 0 : (e[n - 1] > 0.0 ? 1 : -1);
}

}  // namespace fenwok
