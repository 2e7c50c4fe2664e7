// A disk's or an ellipse's rim in a pixel frame: where it crosses rows and
// columns, its extreme points, and the area between an arc of it and its
// chord.
//
// Every curved primitive is the image of the unit circle: w = c + M e with
// |e| = 1 and M = R(angle) diag(a, b) (a disk: M = r I). A pixel frame maps
// to the world by w = o + J (X - 1/2, Y - 1/2): the corner frame of an
// affine grid (cell j of row i is [j, j+1] x [i, i+1], o the world centre of
// pixel (0, 0)) or a pixel's own frame (the unit cell, o its centre). Pulled
// back, the rim is |E + A P| = 1 for P = (X, Y), with A = M^-1 J and
// E = M^-1 (o - c) - A (1/2, 1/2): an ellipse of the pixel frame. Both are
// held in double-double, scaled by one power of two s that brings A's
// largest entry into [1, 2): the rim is then |E' + A' P| = rho, E' = s E,
// A' = s A, rho = s, and every square below stays in range for a rim of
// radius 2^-500 to 2^500 pixels.
//
// Rows and columns. At height Y the rim's points solve
//   qa X^2 + 2 qb X + qc = 0,  g = E' + A'_1 Y,
//   qa = |A'_0|^2, qb = A'_0 . g, qc = |g|^2 - rho^2,
// whose discriminant qb^2 - qa qc is, by Lagrange's identity,
// qa rho^2 - (A'_0 x g)^2: the squares of g cancel exactly, and what is left
// vanishes only at the rim's top and bottom. The roots come in the stable
// form (the larger-magnitude one from -qb -+ sqrt, the other as qc over
// it), all in double-double, so that a position keeps 2^-100 of its size
// whatever the radius (a rim 1e6 pixels from its centre loses 20 of the 106
// bits to cancellation). Columns are the same with the axes exchanged. The
// extremes are where a discriminant vanishes: A'_0 x g(Y) is linear in Y,
// A'_0 x E' + det(A') Y, and equals +-sqrt(qa) rho there.
//
// Quarters. The four extreme points cut the rim into quarter arcs, each
// monotone in X and in Y: a quarter is its half (the left or the right root
// of a row, the lower or the upper root of a column) and its span of
// heights. The area between a chord of a quarter and the quarter is a
// circular segment of the unit circle seen through the map: with half-chord
// h = |A' d| / (2 rho) of the chord d, it is (asin h - h sqrt(1 - h^2)) times
// rho^2 / |det A'|, computed as h^3 G(h^2) below h = 1/2 (no cancellation:
// at a radius of 1e6 pixels a segment across one pixel is 1e-7 of a pixel
// and keeps its 16 digits) and directly above. A quarter on the right half
// bulges to the right of its chords, one on the left half to the left.
#pragma once

#include <cmath>
#include <cstdint>

#include "kernels/dd.h"
#include "kernels/disk_call.h"

namespace fenwok {

inline DD dd_sqrt(DD a) {
    if (!(a.hi > 0.0)) return dd(0.0);
    const double x = std::sqrt(a.hi);
    const DD r = a - two_prod(x, x);
    return quick_two_sum(x, r.hi / (2.0 * x));
}

inline DD dd_mul(DD a, DD b) { return a * b; }
inline DD sq(DD a) { return a * a; }

// The area of the unit circle's segment cut off by a chord of half-length h.
inline double unit_segment(double h) {
    if (!(h > 0.0)) return 0.0;
    if (h >= 1.0) return 1.5707963267948966;
    if (h <= 0.5) {
        const double u = h * h;
        // The disk kernel's segment polynomial G(u) (disk_call.h).
        const double *G = disk_detail::kSegment;
        double g = G[disk_detail::kSegmentTerms - 1];
        for (int k = disk_detail::kSegmentTerms - 2; k >= 0; --k) g = g * u + G[k];
        return (h * u) * g;
    }
    return std::asin(h) - h * std::sqrt((1.0 - h) * (1.0 + h));
}

enum Quarter : std::uint8_t { kLowerRight = 0, kUpperRight = 1, kUpperLeft = 2, kLowerLeft = 3 };
inline bool right_half(Quarter q) { return q == kLowerRight || q == kUpperRight; }
inline bool upper_half(Quarter q) { return q == kUpperRight || q == kUpperLeft; }

// The primitive's own parameters: centre and the rows of M^-1.
struct Rim {
    double uc = 0.0, vc = 0.0;
    DD inv[2][2] = {{{0.0, 0.0}, {0.0, 0.0}}, {{0.0, 0.0}, {0.0, 0.0}}};  // M^-1
    bool empty = true;

    static Rim disk(double uc, double vc, double r) {
        Rim m;
        m.uc = uc, m.vc = vc;
        m.empty = !(r > 0.0);
        if (m.empty) return m;
        const DD k = dd(1.0) / dd(r);
        m.inv[0][0] = m.inv[1][1] = k;
        return m;
    }
    // c, s: cos and sin of the angle, in double-double.
    static Rim ellipse(double uc, double vc, double a, double b, DD c, DD s) {
        Rim m;
        m.uc = uc, m.vc = vc;
        m.empty = !(a > 0.0 && b > 0.0);
        if (m.empty) return m;
        const DD ia = dd(1.0) / dd(a), ib = dd(1.0) / dd(b);
        m.inv[0][0] = c * ia, m.inv[0][1] = s * ia;
        m.inv[1][0] = -(s * ib), m.inv[1][1] = c * ib;
        return m;
    }

    // |M^-1 (w - c)|^2 - 1 for the world point w: <= 0 inside the closed set.
    DD level(double u, double v) const {
        const DD du = two_sum(u, -uc), dv = two_sum(v, -vc);
        const DD e0 = inv[0][0] * du + inv[0][1] * dv, e1 = inv[1][0] * du + inv[1][1] * dv;
        return (sq(e0) + sq(e1)) - dd(1.0);
    }
};

struct Conic {
    DD E[2];     // E'
    DD A[2][2];  // A', row-major: A[r][c], column c is A'_c
    double rho = 1.0, rho2 = 1.0;
    DD qa, pa, det;      // |A'_0|^2, |A'_1|^2, det A'
    DD inv_qa, inv_pa;   // their reciprocals
    DD sqa, spa;         // sqrt(qa) rho, sqrt(pa) rho
    double Ad[2][2];     // A' rounded, for chords
    double area = 0.0;   // rho^2 / |det A'|: pixel-frame area of a unit-frame area
    bool valid = false;  // false: empty, degenerate or out of range

    // The rim `m` in the pixel frame w = o + J (P - (1/2, 1/2)).
    Conic(const Rim &m, double ou, double ov, const double J[4]) {
        if (m.empty) return;
        DD a[2][2];
        for (int r = 0; r < 2; ++r) {
            a[r][0] = m.inv[r][0] * J[0] + m.inv[r][1] * J[2];
            a[r][1] = m.inv[r][0] * J[1] + m.inv[r][1] * J[3];
        }
        double big = 0.0;
        for (auto &row : a)
            for (const DD &x : row) big = std::fmax(big, std::fabs(x.hi));
        if (!(big > 0.0) || !std::isfinite(big)) return;
        const int e = std::ilogb(big);
        if (e > 500 || e < -500) return;
        const double s = std::ldexp(1.0, -e);
        rho = s, rho2 = s * s;
        const DD du = two_sum(ou, -m.uc), dv = two_sum(ov, -m.vc);
        for (int r = 0; r < 2; ++r) {
            for (int c = 0; c < 2; ++c) A[r][c] = a[r][c] * s;
            E[r] = ((m.inv[r][0] * du + m.inv[r][1] * dv) * s) - (A[r][0] + A[r][1]) * 0.5;
            if (!std::isfinite(E[r].hi)) return;
        }
        qa = sq(A[0][0]) + sq(A[1][0]);
        pa = sq(A[0][1]) + sq(A[1][1]);
        det = A[0][0] * A[1][1] - A[1][0] * A[0][1];
        if (!(std::fabs(det.hi) >= 0x1p-900)) return;  // a rim squashed flat: no area
        inv_qa = dd(1.0) / qa;
        inv_pa = dd(1.0) / pa;
        sqa = dd_sqrt(qa) * rho;
        spa = dd_sqrt(pa) * rho;
        for (int r = 0; r < 2; ++r)
            for (int c = 0; c < 2; ++c) Ad[r][c] = A[r][c].hi;
        area = rho2 / std::fabs(det.hi);
        valid = std::isfinite(area);
    }

    // The rim's X at height Y: the right or the left root.
    DD x_at(DD Y, bool right) const {
        DD qb, qc, disc;
        quadratic(0, Y, qb, qc, disc);
        return root(inv_qa, qb, qc, disc, right);
    }
    // The rim's X at its bottom or top Y: the row's double root -b / qa. A
    // root of the row's quadratic there comes from a discriminant of
    // rounding alone, and moves as the square root of an error of Y: on an
    // ellipse 2^36 times longer than thick, by thousands of its short axes,
    // and on a circle given as a turned ellipse by a good part of a pixel.
    DD tangent_x(DD Y) const {
        const DD g0 = E[0] + A[0][1] * Y, g1 = E[1] + A[1][1] * Y;
        return -((A[0][0] * g0 + A[1][0] * g1) * inv_qa);
    }
    // The rim's Y at column X: the upper or the lower root.
    DD y_at(DD X, bool upper) const {
        DD pb, pc, disc;
        quadratic(1, X, pb, pc, disc);
        return root(inv_pa, pb, pc, disc, upper);
    }
    // Both of the rim's points on row Y (left, right) or column X (lower,
    // upper); false where the line misses the rim.
    bool row_roots(DD Y, DD &left, DD &right) const {
        DD qb, qc, disc;
        quadratic(0, Y, qb, qc, disc);
        return both_roots(inv_qa, qb, qc, disc, left, right);
    }
    bool column_roots(DD X, DD &lower, DD &upper) const {
        DD pb, pc, disc;
        quadratic(1, X, pb, pc, disc);
        return both_roots(inv_pa, pb, pc, disc, lower, upper);
    }

    // The extreme points: heights of the bottom and the top, and the
    // heights and columns of the leftmost and the rightmost point.
    struct Extremes {
        DD y_bottom, y_top, x_left, x_right, y_left, y_right;
    };
    Extremes extremes() const {
        Extremes x;
        // A'_0 x g(Y) = k0 + det Y = +-sqrt(qa) rho.
        const DD k0 = A[0][0] * E[1] - A[1][0] * E[0];
        DD ya = (sqa - k0) / det, yb = (-sqa - k0) / det;
        x.y_bottom = ya < yb ? ya : yb;
        x.y_top = ya < yb ? yb : ya;
        // A'_1 x h(X) = k1 - det X = +-sqrt(pa) rho.
        const DD k1 = A[0][1] * E[1] - A[1][1] * E[0];
        const DD xa = (k1 - spa) / det, xb = (k1 + spa) / det;
        x.x_left = xa < xb ? xa : xb;
        x.x_right = xa < xb ? xb : xa;
        // At a vertical tangent the column's double root: -(A'_1 . h) / pa.
        auto y_of = [&](DD X) {
            const DD h0 = E[0] + A[0][0] * X, h1 = E[1] + A[1][0] * X;
            return -((A[0][1] * h0 + A[1][1] * h1) * inv_pa);
        };
        x.y_left = y_of(x.x_left);
        x.y_right = y_of(x.x_right);
        return x;
    }

    // The area between the chord d = (dx, dy) of an arc (at most half the
    // rim) and the arc.
    double lens(double dx, double dy) const {
        const double w0 = Ad[0][0] * dx + Ad[0][1] * dy, w1 = Ad[1][0] * dx + Ad[1][1] * dy;
        const double h = std::sqrt(w0 * w0 + w1 * w1) * (0.5 / rho);
        return unit_segment(h) * area;
    }

private:
    // On row Y (solving for X, axis 0) or column X (for Y, axis 1): the
    // quadratic a t^2 + 2 b t + c = 0 of the rim's points (a = qa or pa), and
    // its discriminant.
    void quadratic(int axis, DD at, DD &b, DD &c, DD &disc) const {
        const int other = 1 - axis;
        const DD g0 = E[0] + A[0][other] * at, g1 = E[1] + A[1][other] * at;
        b = A[0][axis] * g0 + A[1][axis] * g1;
        const DD cross = A[0][axis] * g1 - A[1][axis] * g0;
        c = (sq(g0) + sq(g1)) - dd(rho2);
        disc = (axis ? pa : qa) * dd(rho2) - sq(cross);
    }
    static bool both_roots(DD inv_a, DD b, DD c, DD disc, DD &lo, DD &hi) {
        if (disc.hi < 0.0) return false;
        lo = root(inv_a, b, c, disc, false);
        hi = root(inv_a, b, c, disc, true);
        return true;
    }
    // A root of a X^2 + 2 b X + c = 0 with discriminant disc = b^2 - a c
    // (clamped at 0: at the extremes rounding may leave it just below),
    // given 1 / a.
    static DD root(DD inv_a, DD b, DD c, DD disc, bool larger) {
        const DD r = disc.hi > 0.0 ? dd_sqrt(disc) : dd(0.0);
        // q = -(b + sign(b) r): |q| >= |b|, no cancellation; the roots are
        // q / a and c / q.
        if (b.hi >= 0.0) {
            const DD q = -(b + r);
            if (q.hi == 0.0) return dd(0.0);
            return larger ? c / q : q * inv_a;
        }
        const DD q = r - b;
        return larger ? q * inv_a : c / q;
    }
};

}  // namespace fenwok
