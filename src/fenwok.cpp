// _fenwok: exact pixel-coverage geometry for parallelogram pixels.
//
// Every pixel is the unit square of its own pixel frame, carried into the world
// frame by its centre (u, v) and its 2x2 Jacobian J = [[dudx, dudy], [dvdx, dvdy]].
// The coverage functions reduce a disk or a strut to one or two straight edges
// and hand each to the closed-form half-plane kernel pixel_frac_1.
//
// Floating point: every operation below is rounded by itself, in the order
// written. The build compiles with -ffp-contract=off and without fast-math, so
// no multiply-add is fused and no division becomes a reciprocal; results are
// reproducible to the last bit and the tests compare them with an independent
// transcription bit for bit. (clear_of_edge_v fuses some products by hand: it
// only decides which vectors skip the kernel, never a result's bits.)
//
// Arrays cross the boundary as raw addresses and counts; nothing here checks
// them (the fenwok package does).
//
// Map. Each coverage function exists in the forms below, named by one suffix
// scheme; a change to its arithmetic touches every form in its row, and the
// transcriptions after the table.
//
//   _1       one pixel, scalar: the definition of the result
//   _scalar  an array, by the scalar loop over _1 (the reference path)
//   _v       one vector of pixels, lane by lane the operations of _1
//   _simd    an array, by the SIMD loop over _v (one copy per SIMD target)
//   _run     an array form: picks _simd or _scalar (the entry point for C++)
//   _py      the binding: addresses and counts from Python into _run
//
//   function            _1                  _v                   array forms
//   pixel_frac, shared  pixel_frac_1        pair_v, inverse_v,   pixel_frac_shared_*
//   pixel_frac, each    pixel_frac_1        pixel_frac_from_v    pixel_frac_each_*
//     (vectors clear    clear_of_edge_1     clear_of_edge_v      both _simd, through run)
//      of the edge)
//   enclosed_circle     enclosed_circle_1   enclosed_circle_v    enclosed_circle_*
//   enclosed_strut      enclosed_strut_1    enclosed_strut_v     enclosed_strut_*
//                       (on strut_1)
//   poly_grid_contains  (rows: add_crossing, walk_row)           poly_grid_contains_*
//                                                                (no _simd)
//
// Transcriptions that mirror the arithmetic on purpose, as oracles:
//   tests/reference.py       plain Python, step by step: every _1 and the mask,
//                            compared bit for bit (every target in test_simd.py)
//   benchmarks/npkernels.py  NumPy, whole arrays: the three coverage kernels
//   fuzz/kernels.cpp         the _run forms against _1 on every target
//   fuzz/poly.cpp            poly_grid_contains_run against _scalar and a parity count
// The _run forms are also the kernels of fenwok._core (src/core/shared.cpp
// compiles this file once more, without the module); the order of the
// bindings' arguments is repeated in src/_fenwok.pyi.
//
// Passes. With Highway, foreach_target.h (in the SIMD section) includes this
// file again once per SIMD target, and only the SIMD section may be compiled
// in those passes: it defines FENWOK_TARGET_PASS for them, and everything
// else stands in #ifndef FENWOK_TARGET_PASS blocks. The first pass, the
// compiler's own, reads the file from the top and compiles all of it.

#ifndef FENWOK_TARGET_PASS

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/shared.h"
#include "kernels/targets.h"

namespace fenwok {

using u64 = std::uint64_t;

// ---------------------------------------------------------------------------
// Shared helpers

// Largest singular value of the Jacobian. With p = J00 + J11, q = J01 - J10,
// r = J00 - J11, s = J01 + J10 the singular values are
// (sqrt(p^2 + q^2) +- sqrt(r^2 + s^2)) / 2; every point of the pixel lies
// within 0.5*sqrt(2)*fr of its centre.
inline double footprint_radius(double dudx, double dudy, double dvdx, double dvdy) {
    const double p = dudx + dvdy, q = dudy - dvdx;
    const double r = dudx - dvdy, s = dudy + dvdx;
    return (std::sqrt(p * p + q * q) + std::sqrt(r * r + s * s)) * 0.5;
}

// ---------------------------------------------------------------------------
// Half-plane coverage

// Fraction of the pixel (centre u, v; pixel-frame centre x, y; Jacobian) that
// lies in the open half-plane nu*(U - u0) - nv*(V - v0) > 0. Never NaN, always
// in [0, 1].
double pixel_frac_1(double u0, double v0, double nu, double nv, double u, double v, double x,
                    double y, double dudx, double dudy, double dvdx, double dvdy) {
    // World offset of the line point from the pixel centre.
    const double du = u0 - u;
    const double dv = v0 - v;

    // Orientation pair carried into the pixel frame: (a, b) = J^T (nu, -nv)
    // with the second component negated back, so that the covered side reads
    // a*(s - s0) - b*(t - t0) > 0 in pixel coordinates.
    double a = (nu * dudx) - (nv * dvdx);
    double b = (nv * dvdy) - (nu * dudy);

    // A tiny pair times a small Jacobian can fall below the normal range,
    // where the products have already lost the pair's direction; the pair is
    // then brought to its larger component in [0.5, 1) by a power of two
    // (which leaves its direction as it was) and carried over again.
    if (std::isfinite(a) && std::isfinite(b) && std::fabs(a) < DBL_MIN && std::fabs(b) < DBL_MIN &&
        std::isfinite(nu) && std::isfinite(nv) && (nu != 0.0 || nv != 0.0)) {
        int e;
        std::frexp(std::max(std::fabs(nu), std::fabs(nv)), &e);
        const double su = std::ldexp(nu, -e), sv = std::ldexp(nv, -e);
        a = (su * dudx) - (sv * dvdx);
        b = (sv * dvdy) - (su * dudy);
    }

    // Unit length. A finite, non-zero pair whose squared length overflows or
    // leaves the normal range is first divided by its larger component, which
    // makes one component +-1 and the sum of squares lie in [1, 2]; every
    // other pair is normalised exactly as it comes.
    double r2 = (a * a) + (b * b);
    if ((r2 > DBL_MAX || r2 < DBL_MIN) && std::isfinite(a) && std::isfinite(b) &&
        (a != 0.0 || b != 0.0)) {
        const double m = std::max(std::fabs(a), std::fabs(b));
        a = a / m;
        b = b / m;
        r2 = (a * a) + (b * b);
    }
    const double r = std::sqrt(r2);
    a = a / r;
    b = b / r;

    // Line offset in the pixel frame: J^-1 (du, dv), each element of the
    // inverse formed as its own quotient by det.
    const double det = (dvdy * dudx) - (dudy * dvdx);
    double s0 = ((-dudy) / det) * dv + (dvdy / det) * du;
    double t0 = ((-dvdx) / det) * du + (dudx / det) * dv;

    // Round the offset to the resolution of the pixel-frame coordinates.
    s0 = (s0 + x) - x;
    t0 = (t0 + y) - y;

    // Fold into a >= 0, b >= 0 by reflecting s and t; each reflection swaps
    // the covered side. The flag starts true because a steep edge's covered
    // side is the side of larger p, the complement of the raw fraction.
    bool complement = true;
    if (b < 0.0) {
        b = -b;
        s0 = -s0;
        complement = !complement;
    }
    if (a < 0.0) {
        a = -a;
        t0 = -t0;
        complement = !complement;
    }

    // Steep (runs more along t) or flat; a flat edge exchanges s and t.
    double P, Q, C, D;
    if (a > b) {
        P = a;
        Q = b;
        C = s0;
        D = t0;
    } else {
        P = b;
        Q = a;
        C = t0;
        D = s0;
        complement = !complement;
    }

    // Crossings of the edge with q = 0 (E) and q = 1 (F), in p from 0 to 1.
    const double E = ((((-0.5) - D) * Q) / P + C) + 0.5;
    double raw;
    if (E > 1.0) {
        raw = 1.0;
    } else {
        const double F = (((0.5 - D) * Q) / P + C) + 0.5;
        if (F >= 1.0) {
            // Square less the corner triangle beyond p = 1; empty at E = 1.
            raw = (E == 1.0) ? 1.0 : 1.0 - ((((0.5 * P) / Q) * (1.0 - E)) * (1.0 - E));
        } else if (E > 0.0) {
            raw = (F + E) * 0.5;  // trapezoid
        } else if (F > 0.0) {
            raw = F * (((P * 0.5) / Q) * F);  // corner triangle below p = F
        } else {
            raw = 0.0;
        }
    }

    // A line point far along its edge, or a near-singular Jacobian, makes
    // C huge; the formulas above then round to values outside [0, 1].
    if (raw < 0.0) raw = 0.0;
    if (raw > 1.0) raw = 1.0;

    return complement ? 1.0 - raw : raw;
}

// Pixels clear of the edge. The SIMD loops give a vector whose pixels all
// pass this test pixel_frac_1's result without its divisions and root; the
// fuzzer checks the test against pixel_frac_1.
//
// Quantities: du, dv, the pair (a, b) before normalisation and det as
// pixel_frac_1 computes them, and
//   g = nu*du - nv*dv      c = max(|dudx| + |dudy|, |dvdx| + |dvdy|)
//   N = |nu| + |nv|        X = |x| + |y| + 1
// The exact offset (s*, t*) = J^-1 (du, dv) has |s*| + |t*| <= Z, with
// Z = c (|du| + |dv|) / |det| (Cramer's rule, term by term), and the sum of
// the absolute values of the pair's four products is at most W = N c.
//
// Geometry. The point (s, t) of the pixel frame is covered when
// a*s - b*t > g', with g' = a*s* - b*t*. For exact a, b, g this is g itself;
// each of a, b, g is two roundings off, so |g' - g| <= 2^-50 W Z. Over the
// pixel, a*s - b*t spans -(|a| + |b|)/2 .. (|a| + |b|)/2. In pixel_frac_1,
// the fold and the exchange give P(E - 1) = K - (P + Q)/2 and
// P F = K + (P + Q)/2, with K = PC - QD = +-g'/r (r = |(a, b)|) and
// P + Q = (|a| + |b|)/r in exact arithmetic on its unit pair and offset;
// each reflection and the exchange flips both the sign of K and the
// complement, so K = +g'/r exactly when the complement is taken.
//
// Test: |g| - (|a| + |b|)/2 > W (2^-24 Z + 2^-44 X), multiplied through by
// |det| so that nothing is divided, with c, N and |du| + |dv| at most 2^200,
// c N at least 2^-175 and |det| at least 2^-600.
//
// Rounding. As |g| <= N (|du| + |dv|), the test itself asks (to a few
// roundings) for X < 2^44 (|du| + |dv|) / c, from the second term of the
// margin (2^-24 N c >= 2^-199 and 2^-20 |det| X >= 2^-620 keep it normal);
// so c (|du| + |dv|) > 2^-44 c^2 >= 2^-794 is normal too, and the first
// term asks for c^2 < 2^24 |det|. The determinant's terms
// |dvdy*dudx| + |dudy*dvdx| are at most c^2, so det is off by less than
// 2^-28 relative; |det| > 2^-24 c^2 and c >= 2^-375 keep J^-1 below 2^399,
// Z below 2^599 and X below 2^619, and
// |a| + |b| >= |J^T (nu, -nv)| >= |det| N / (2c) > 2^-25 c N >= 2^-200:
// nothing in pixel_frac_1 overflows, and r^2 lies in [2^-400, 2^802]
// (neither repair of the pair runs). E and F are then off from the
// crossings above by less than (2^-28 Z + 2^-49 X) / P: offsets 2^-28 Z
// plus 2^-52 (|x| + |y|) from the round trip through x and y, unit pair
// 2^-51 relative, crossings 2^-50 (|C| + |D| + 1); an underflow adds less
// than 2^-400 anywhere.
//
// Since r <= |a| + |b| <= W (to a rounding), the margin exceeds
// |g' - g| + r (2^-28 Z + 2^-49 X) more than eight times over, room enough
// for the test's own roundings (det's 2^-28 the largest). So g > 0 puts
// +-K - (P + Q)/2 beyond the error of E on the side of E > 1 (raw 1) or of
// F < 0 (then E <= F < 0 as well, raw 0), as the complement requires: the
// result is 1 - 1 or the literal 0.0, +0.0 either way; g < 0 gives 1.0 by
// the mirror argument. The clamp leaves 0 and 1 alone.
//
// A NaN input reaches g, det or the margin and fails the test; an infinite
// one fails the range of c, N or |du| + |dv|, or makes the margin infinite.
constexpr double kClearMargin = 0x1p-24, kClearX = 0x1p-20;  // 2^-24 and 2^-44 = 2^-24 2^-20
constexpr double kClearRange = 0x1p200, kClearDet = 0x1p-600;
constexpr double kClearLow = kClearMargin * 0x1p-175;  // the least 2^-24 N c

// True, and frac set to pixel_frac_1's result, where the test holds.
[[maybe_unused]] bool clear_of_edge_1(double u0, double v0, double nu, double nv, double u,
                                      double v, double x, double y, double dudx, double dudy,
                                      double dvdx, double dvdy, double &frac) {
    const double du = u0 - u;
    const double dv = v0 - v;
    const double ab = std::fabs((nu * dudx) - (nv * dvdx)) + std::fabs((nv * dvdy) - (nu * dudy));
    const double g = (nu * du) - (nv * dv);
    const double adet = std::fabs((dvdy * dudx) - (dudy * dvdx));
    const double c = std::max(std::fabs(dudx) + std::fabs(dudy), std::fabs(dvdx) + std::fabs(dvdy));
    const double N = std::fabs(nu) + std::fabs(nv);
    const double duv = std::fabs(du) + std::fabs(dv);
    const double X = (std::fabs(x) + std::fabs(y)) + 1.0;
    const double kNc = (kClearMargin * N) * c;
    const double margin = kNc * ((c * duv) + (adet * (X * kClearX)));
    const bool clear = (std::fabs(g) - ab * 0.5) * adet > margin && kNc >= kClearLow &&
                       std::max(std::max(c, duv), N) <= kClearRange && adet >= kClearDet;
    if (clear) frac = g > 0.0 ? 0.0 : 1.0;
    return clear;
}

// ---------------------------------------------------------------------------
// Circle coverage

// Fraction of the pixel inside the disk (uc, vc, radius): 1 or 0 with a
// margin of fr, the tangent-line fraction near the rim.
double enclosed_circle_1(double x, double y, double u, double v, double uc, double vc,
                         double radius, double dudx, double dudy, double dvdx, double dvdy) {
    const double ou = u - uc;
    const double ov = v - vc;
    const double d2 = ou * ou + ov * ov;
    const double fr = footprint_radius(dudx, dudy, dvdx, dvdy);

    if (radius > fr && (radius - fr) * (radius - fr) > d2) return 1.0;

    // A disk no larger than the footprint that lies wholly within fr of the
    // pixel centre: the rim has no usable tangent here (at d2 = 0 it has no
    // direction at all), so the pixel gets the disk's share of its area,
    // pi*radius^2/|det|, at most 1, and 0 for an empty disk. A zero
    // determinant gives 1, an undefined share (infinite pixel) 0.
    if (radius <= fr && (d2 < (fr - radius) * (fr - radius) || (radius == fr && d2 == 0.0))) {
        if (!(radius > 0.0)) return 0.0;
        const double det = (dvdy * dudx) - (dudy * dvdx);
        const double share = (M_PI * (radius * radius)) / std::fabs(det);
        if (share < 1.0) return share;
        return share >= 1.0 ? 1.0 : 0.0;
    }

    if (d2 > (fr + radius) * (fr + radius)) return 0.0;

    // Tangent line at the rim point on the ray from the disk centre through
    // the pixel centre; the pair (-ou, ov)/dist selects the disk's side.
    const double dist = std::sqrt(d2);
    const double u0 = (ou * radius) / dist + uc;
    const double v0 = (ov * radius) / dist + vc;
    const double nu = (-ou) / dist;
    const double nv = ov / dist;
    return pixel_frac_1(u0, v0, nu, nv, u, v, x, y, dudx, dudy, dvdx, dvdy);
}

// ---------------------------------------------------------------------------
// Strut coverage

// The per-call constants of a strut (diameter u1 v1 nu1 nv1 u2 v2 nu2 nv2):
// the disk about the midpoint of the two edge points, the edges, and the
// lengths of their pairs. One derivation for every form, so all see the same
// bits.
struct Strut {
    double mu, mv, rr, u1, v1, nu1, nv1, u2, v2, nu2, nv2, L1, L2;
};

inline Strut strut_constants(const double s[9]) {
    Strut k;
    const double r = s[0] * 0.5;
    k.u1 = s[1], k.v1 = s[2], k.nu1 = s[3], k.nv1 = s[4];
    k.u2 = s[5], k.v2 = s[6], k.nu2 = s[7], k.nv2 = s[8];
    k.mu = (k.u2 + k.u1) * 0.5;
    k.mv = (k.v2 + k.v1) * 0.5;
    k.rr = r * r;
    k.L1 = std::sqrt(k.nu1 * k.nu1 + k.nv1 * k.nv1);
    k.L2 = std::sqrt(k.nu2 * k.nu2 + k.nv2 * k.nv2);
    return k;
}

// True for a pixel centre inside the strut's disk; a NaN distance or radius
// passes, and such a pixel goes on to the edge tests.
inline bool in_strut_disk(const Strut &k, double u, double v) {
    return !((u - k.mu) * (u - k.mu) + (v - k.mv) * (v - k.mv) >= k.rr);
}

// Fraction on the positive side of edge 1 minus that on the positive side of
// edge 2, for pixel centres inside the disk; 0 outside it. The Jacobian is
// element i of the arrays J[0..3] (dudx dudy dvdx dvdy), read only for a
// centre inside the disk: a caller may leave it unreadable elsewhere.
double strut_1(const Strut &k, double x, double y, double u, double v, const double *const J[4],
               std::size_t i) {
    if (!in_strut_disk(k, u, v)) return 0.0;
    const double dudx = J[0][i], dudy = J[1][i], dvdx = J[2][i], dvdy = J[3][i];

    const double fr = footprint_radius(dudx, dudy, dvdx, dvdy);
    if (std::isnan(fr)) return 0.0;
    const double T = fr + fr;

    // wk is minus edge k's half-plane function at the pixel centre, that is
    // Lk times the signed distance of the centre from the line (positive on
    // the uncovered side). The pixel reaches at most 0.5*sqrt(2)*fr < T from
    // its centre, so |wk| >= T*Lk puts it wholly on one side of edge k.
    const double w1 = (v - k.v1) * k.nv1 - (u - k.u1) * k.nu1;
    const double w2 = (v - k.v2) * k.nv2 - (u - k.u2) * k.nu2;
    if ((T * k.L1) > std::fabs(w1) || (T * k.L2) > std::fabs(w2)) {
        return pixel_frac_1(k.u1, k.v1, k.nu1, k.nv1, u, v, x, y, dudx, dudy, dvdx, dvdy) -
               pixel_frac_1(k.u2, k.v2, k.nu2, k.nv2, u, v, x, y, dudx, dudy, dvdx, dvdy);
    }
    // Far from both edges: each kernel fraction is 1 on the covered side, 0
    // on the other.
    const double h1 = (w1 < 0.0) ? 1.0 : 0.0;
    const double h2 = (w2 < 0.0) ? 1.0 : 0.0;
    return h1 - h2;
}

double enclosed_strut_1(double x, double y, double u, double v, double diameter, double u1,
                        double v1, double nu1, double nv1, double u2, double v2, double nu2,
                        double nv2, double dudx, double dudy, double dvdx, double dvdy) {
    const double s[9] = {diameter, u1, v1, nu1, nv1, u2, v2, nu2, nv2};
    const double *const J[4] = {&dudx, &dudy, &dvdx, &dvdy};
    return strut_1(strut_constants(s), x, y, u, v, J, 0);
}

// ---------------------------------------------------------------------------
// Scalar loops, the reference path of the array forms. Each walks i = 0 ..
// n-1 and reads every input of element i before it writes out[i], so out may
// be one of the input arrays (or overlap them: the order is the definition).

void pixel_frac_shared_scalar(const double e[4], const double *const in[8], double *out,
                              std::size_t n) {
    for (std::size_t i = 0; i < n; ++i)
        out[i] = pixel_frac_1(e[0], e[1], e[2], e[3], in[0][i], in[1][i], in[2][i], in[3][i],
                              in[4][i], in[5][i], in[6][i], in[7][i]);
}

void pixel_frac_each_scalar(const double *const in[12], double *out, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i)
        out[i] = pixel_frac_1(in[0][i], in[1][i], in[2][i], in[3][i], in[4][i], in[5][i], in[6][i],
                              in[7][i], in[8][i], in[9][i], in[10][i], in[11][i]);
}

void enclosed_circle_scalar(const double c[3], const double *const in[8], double *out,
                            std::size_t n) {
    for (std::size_t i = 0; i < n; ++i)
        out[i] = enclosed_circle_1(in[0][i], in[1][i], in[2][i], in[3][i], c[0], c[1], c[2],
                                   in[4][i], in[5][i], in[6][i], in[7][i]);
}

void enclosed_strut_scalar(const double s[9], const double *const in[8], double *out,
                           std::size_t n) {
    const Strut k = strut_constants(s);
    for (std::size_t i = 0; i < n; ++i)
        out[i] = strut_1(k, in[0][i], in[1][i], in[2][i], in[3][i], in + 4, i);
}

// ---------------------------------------------------------------------------
// Polygon grid containment (no SIMD form: the fast form below is scalar)

// Smallest and largest vertex y, fixed before the first row. A NaN after the
// first vertex is never taken; with no vertices the empty range makes every
// ordered row a zero row.
inline void vertical_range(const double *PY, u64 n_vert, double &ymin, double &ymax) {
    ymin = INFINITY;
    ymax = -INFINITY;
    if (n_vert == 0) return;
    ymin = ymax = PY[0];
    for (u64 j = 1; j < n_vert; ++j) {
        const double e = PY[j];
        if (e > ymax) ymax = e;
        if (e < ymin) ymin = e;
    }
}

// If edge j (vertex j to the next, the last back to vertex 0) crosses the row
// at y, insert its crossing into the ascending list xs. The span is half-open,
// (lo, hi], so a horizontal edge never crosses and a vertex on the row counts
// for the edges whose other end is lower; an edge with a NaN y never crosses.
inline void add_crossing(std::vector<double> &xs, const double *PX, const double *PY, u64 n_vert,
                         u64 j, double y) {
    const u64 jb = (j + 1 == n_vert) ? 0 : j + 1;
    const double xa = PX[j], ya = PY[j], xb = PX[jb], yb = PY[jb];
    const double lo = (yb < ya) ? yb : ya;
    const double hi = (yb > ya) ? yb : ya;
    if (!(y > lo && y <= hi)) return;
    const double c = ((y - ya) * (xb - xa)) / (yb - ya) + xa;

    // Lower bound: c goes before any value equal to it; a NaN c never
    // compares greater and goes to the front.
    std::size_t first = 0, count = xs.size();
    while (count > 0) {
        const std::size_t half = count / 2;
        if (c > xs[first + half]) {
            first += half + 1;
            count -= half + 1;
        } else {
            count = half;
        }
    }
    xs.insert(xs.begin() + static_cast<std::ptrdiff_t>(first), c);  // may throw bad_alloc
}

// The byte walk of one row: each point passes every crossing strictly below
// its x (a NaN on either side is never passed), then takes the inside state;
// once every crossing is passed the rest of the row is one fill.
inline void walk_row(unsigned char *R, const double *GX, u64 nx, const std::vector<double> &xs) {
    const std::size_t m = xs.size();
    std::size_t next = 0;
    unsigned char s = 0;
    u64 k = 0;
    for (; k < nx && next < m; ++k) {
        const double gx = GX[k];
        while (next < m && gx > xs[next]) {
            s ^= 1;
            ++next;
        }
        R[k] = s;
    }
    if (k < nx) std::memset(R + k, s, nx - k);
}

// Row-major ny x nx mask of the grid points (grid_x[k], grid_y[i]) inside the
// polygon, by parity of the crossings strictly below each point's x.
void poly_grid_contains_scalar(const double *PX, const double *PY, u64 n_vert, const double *GX,
                               u64 nx, const double *GY, u64 ny, unsigned char *mask,
                               std::size_t *rows_done) {
    *rows_done = 0;
    double ymin, ymax;
    vertical_range(PY, n_vert, ymin, ymax);

    // Reserved before the first row, so a failure leaves the mask untouched;
    // growth doubles the capacity and happens before any byte of its row.
    std::vector<double> xs;
    xs.reserve(16);

    for (u64 i = 0; i < ny; ++i) {
        *rows_done = i;
        const double y = GY[i];
        unsigned char *R = mask + i * nx;
        if (ymin > y || y > ymax) {
            std::memset(R, 0, nx);
            continue;
        }
        xs.clear();
        for (u64 j = 0; j < n_vert; ++j) add_crossing(xs, PX, PY, n_vert, j, y);
        walk_row(R, GX, nx, xs);
    }
    *rows_done = ny;
}

// The fast form
//
// The same crossing lists as poly_grid_contains_scalar, built by the same
// insertions in the same edge order into the same vector (so its growth, the
// only place that can fail, happens at the same moment), with two shortcuts:
//
// - Rows and edges. With many vertices, an index of y buckets lists for each
//   bucket the edges, in edge order, whose span (lo, hi] can meet a row in
//   it; a row tests only its bucket's edges. The bucket of y is
//   floor((y - ymin) * scale), clamped: a monotone function of y, so every
//   y in (lo, hi] falls into a bucket from that of lo to that of hi, and an
//   edge listed in all of those is never missed. Skipping an edge that does
//   not cross changes nothing, so each row's list is exactly the scalar one.
//   The index is optional: it is allocated with malloc, and where that
//   fails, every row tests every edge.
//
// - Runs. The walk passes crossings in list order and never a NaN one. In a
//   list built by lower-bound insertion the values before the first NaN stay
//   ascending (an insertion lands after an element it compared greater than
//   and before one it did not), so with grid_x ascending and free of NaN the
//   walk passes crossing c exactly at the first point with grid_x > c: the
//   row is a run of 0s, a run of 1s, ... with those boundaries, each found
//   by binary search and filled with memset. For any other grid_x the rows
//   take the byte walk.

struct EdgeIndex {
    std::uint32_t *offsets = nullptr;  // bucket b lists edges[offsets[b] .. offsets[b+1])
    std::uint32_t *edges = nullptr;
    std::size_t buckets = 0;
    double ymin = 0.0, scale = 0.0;

    EdgeIndex() = default;
    EdgeIndex(const EdgeIndex &) = delete;
    EdgeIndex &operator=(const EdgeIndex &) = delete;
    ~EdgeIndex() {
        std::free(offsets);
        std::free(edges);
    }

    std::size_t bucket(double y) const {
        const double t = (y - ymin) * scale;
        if (!(t >= 0.0)) return 0;
        if (t >= static_cast<double>(buckets)) return buckets - 1;
        return static_cast<std::size_t>(t);
    }

    // Index of the n_vert edges over [ymin, ymax]; false (and no index)
    // where it would not pay or cannot be allocated.
    bool build(const double *PY, u64 n_vert, double lo_y, double hi_y) {
        // Vertex counts up to 2^32 - 1 fit the index; a NaN or infinite
        // range cannot be bucketed.
        if (n_vert < 64 || n_vert > 0xFFFFFFFFu || !std::isfinite(lo_y) || !std::isfinite(hi_y) ||
            !(hi_y > lo_y))
            return false;
        ymin = lo_y;
        // Start near one bucket per four vertices and halve while long edges
        // make the index much larger than the polygon.
        for (buckets = std::min<u64>(n_vert / 4, 1u << 16); buckets >= 4; buckets /= 2) {
            scale = static_cast<double>(buckets) / (hi_y - lo_y);
            u64 total = 0;
            for (u64 j = 0; j < n_vert; ++j) {
                const double ya = PY[j], yb = PY[(j + 1 == n_vert) ? 0 : j + 1];
                if (!(ya != yb)) continue;  // level, or a NaN end: never crosses
                total += bucket(std::max(ya, yb)) - bucket(std::min(ya, yb)) + 1;
            }
            if (total > 8 * n_vert) continue;
            offsets =
                static_cast<std::uint32_t *>(std::malloc((buckets + 1) * sizeof(std::uint32_t)));
            edges = static_cast<std::uint32_t *>(
                std::malloc((total ? total : 1) * sizeof(std::uint32_t)));
            if (!offsets || !edges) return false;
            std::fill(offsets, offsets + buckets + 1, 0u);
            for (u64 j = 0; j < n_vert; ++j) {
                const double ya = PY[j], yb = PY[(j + 1 == n_vert) ? 0 : j + 1];
                if (!(ya != yb)) continue;
                for (std::size_t b = bucket(std::min(ya, yb)), e = bucket(std::max(ya, yb)); b <= e;
                     ++b)
                    ++offsets[b + 1];
            }
            for (std::size_t b = 0; b < buckets; ++b) offsets[b + 1] += offsets[b];
            // Filled in edge order, so every bucket lists its edges ascending.
            for (u64 j = 0; j < n_vert; ++j) {
                const double ya = PY[j], yb = PY[(j + 1 == n_vert) ? 0 : j + 1];
                if (!(ya != yb)) continue;
                for (std::size_t b = bucket(std::min(ya, yb)), e = bucket(std::max(ya, yb)); b <= e;
                     ++b)
                    edges[offsets[b]++] = static_cast<std::uint32_t>(j);
            }
            // offsets[b] now holds the end of bucket b: shift back by one.
            for (std::size_t b = buckets; b > 0; --b) offsets[b] = offsets[b - 1];
            offsets[0] = 0;
            return true;
        }
        return false;
    }
};

// The first k in [k0, nx) with GX[k] > c, or nx, for GX ascending and free
// of NaN and GX[k0 - 1] <= c: a guess from the grid's mean spacing, a
// galloping search from there, and a binary search in the bracket found.
// On an evenly spaced grid the guess is within a point or two.
u64 first_above(const double *GX, u64 k0, u64 nx, double c, double g0, double per_point) {
    const double t = (c - g0) * per_point;
    u64 guess = nx;
    if (!(t > static_cast<double>(k0)))
        guess = k0;
    else if (t < static_cast<double>(nx))
        guess = static_cast<u64>(t);
    u64 lo, hi;  // the answer lies in [lo, hi]
    if (guess < nx && !(c < GX[guess])) {
        lo = hi = guess + 1;
        for (u64 step = 1; hi < nx && !(c < GX[hi]); step *= 2) {
            lo = hi + 1;
            hi = std::min(nx, hi + step);
        }
    } else {
        lo = hi = guess;
        for (u64 step = 1; lo > k0 && c < GX[lo - 1]; step *= 2) {
            hi = lo - 1;
            lo = (lo - k0 > step) ? lo - step : k0;
        }
    }
    return static_cast<u64>(std::upper_bound(GX + lo, GX + hi, c) - GX);
}

// The mask of grid rows [0, ny): before it collects the crossings of row i it
// sets *rows_done = i, and at the end *rows_done = ny; so after a
// std::bad_alloc (or length_error) rows [0, *rows_done) are complete and the
// rest untouched.
void poly_grid_contains_run(const double *PX, const double *PY, std::size_t n_vert,
                            const double *GX, std::size_t nx, const double *GY, std::size_t ny,
                            unsigned char *mask, std::size_t *rows_done) {
#ifdef FENWOK_TARGET_CONTROL
    if (scalar_only())
        return poly_grid_contains_scalar(PX, PY, n_vert, GX, nx, GY, ny, mask, rows_done);
#endif
    *rows_done = 0;
    double ymin, ymax;
    vertical_range(PY, n_vert, ymin, ymax);

    std::vector<double> xs;
    xs.reserve(16);

    // Runs need grid_x ascending and free of NaN (a NaN fails both tests).
    bool runs = nx == 0 || GX[0] == GX[0];
    for (u64 k = 1; runs && k < nx; ++k) runs = GX[k - 1] <= GX[k];
    const double g0 = nx ? GX[0] : 0.0;
    const double per_point = nx > 1 ? static_cast<double>(nx - 1) / (GX[nx - 1] - g0) : 0.0;

    EdgeIndex index;
    const bool indexed = ny > 1 && index.build(PY, n_vert, ymin, ymax);

    for (u64 i = 0; i < ny; ++i) {
        *rows_done = i;
        const double y = GY[i];
        unsigned char *R = mask + i * nx;
        if (ymin > y || y > ymax) {
            std::memset(R, 0, nx);
            continue;
        }

        xs.clear();
        const std::uint32_t *cand = nullptr, *cand_end = nullptr;
        if (indexed && y == y) {  // a NaN row meets no edge
            const std::size_t b = index.bucket(y);
            cand = index.edges + index.offsets[b];
            cand_end = index.edges + index.offsets[b + 1];
        }
        for (u64 t = 0, n_edges = indexed ? static_cast<u64>(cand_end - cand) : n_vert; t < n_edges;
             ++t)
            add_crossing(xs, PX, PY, n_vert, indexed ? cand[t] : t, y);

        if (!runs) {
            walk_row(R, GX, nx, xs);
            continue;
        }
        const std::size_t m = xs.size();
        unsigned char s = 0;
        u64 k = 0;
        for (std::size_t next = 0; next < m && k < nx; ++next) {
            const double c = xs[next];
            if (c != c) break;  // never passed, nor anything after it
            const u64 kb = first_above(GX, k, nx, c, g0, per_point);
            std::memset(R + k, s, kb - k);
            k = kb;
            s ^= 1;
        }
        if (k < nx) std::memset(R + k, s, nx - k);
    }
    *rows_done = ny;
}

}  // namespace fenwok

#endif  // !FENWOK_TARGET_PASS

// ===========================================================================
// SIMD array forms
//
// The vector loops evaluate the single-pixel forms above lane by lane with
// exactly their operations in their order: the same divisions (never a
// reciprocal), no fused multiply-add (Highway's MulAdd would fuse, so it is
// not used, and the build keeps -ffp-contract=off for every target), and
// every branch turned into a mask: both sides are computed, and a blend keeps
// the side the scalar code takes, so a NaN or infinity on the side not taken
// never reaches the result. Results are bit-identical to the scalar loops.
//
// Highway's dynamic dispatch compiles the SIMD section once per target
// (SSE2 ... AVX-512 on x86, NEON/SVE on ARM) and picks the best one that the
// running CPU supports at the first call. Built without Highway
// (FENWOK_HAVE_HWY unset), the array forms are the scalar loops.

#if FENWOK_HAVE_HWY

// The file that foreach_target.h includes once per target: this one. It is
// looked up on the include path, which the build sets to the source folder;
// a harness that includes this file from elsewhere may define
// FENWOK_SELF_INCLUDE to a path that resolves from there.
#ifndef FENWOK_SELF_INCLUDE
#define FENWOK_SELF_INCLUDE "fenwok.cpp"
#endif
// The per-target boilerplate, as in Highway's examples. In the first pass,
// foreach_target.h includes HWY_TARGET_INCLUDE once for each enabled target
// other than the baseline, with HWY_TARGET set to that target; each of
// those passes compiles the SIMD section below for its target. Back in the
// first pass, HWY_TARGET is the baseline (SSE2 on x86-64) and the section is
// compiled once more, for it.
#ifndef FENWOK_TARGET_PASS
// The attributes of a loop's kernel lambda: the target's instructions
// (HWY_ATTR expands in each pass to its own), and inlined at every position
// of a step, where the inliner would keep one out-of-line copy of a large
// kernel and call it for every vector.
#if defined(_MSC_VER) && !defined(__clang__)
#define FENWOK_KERNEL HWY_ATTR [[msvc::forceinline]]
#else
#define FENWOK_KERNEL HWY_ATTR __attribute__((always_inline))
#endif
#define FENWOK_TARGET_PASS                      // in the passes to come
#undef HWY_TARGET_INCLUDE                       // (an includer may have set it)
#define HWY_TARGET_INCLUDE FENWOK_SELF_INCLUDE  // the file to include per target
#include <hwy/foreach_target.h>                 // the passes over the targets
#undef FENWOK_TARGET_PASS                       // the first pass again
#endif
#include <hwy/cache_control.h>  // FlushStream
#include <hwy/highway.h>        // the ops for the current HWY_TARGET

// From here to HWY_AFTER_NAMESPACE the code is compiled once per target:
// HWY_BEFORE_NAMESPACE switches the compiler to that target's instruction
// set, and HWY_NAMESPACE names a namespace of its own (N_AVX2, N_SSE4 ...),
// so every target's copy of the functions gets a distinct name.
HWY_BEFORE_NAMESPACE();
namespace fenwok {
namespace simd {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

using Tag = hn::ScalableTag<double>;  // a full vector of doubles on this target
using Vec = hn::Vec<Tag>;
using Mask = hn::Mask<Tag>;

// footprint_radius, lane by lane.
HWY_INLINE Vec footprint_radius_v(Vec dudx, Vec dudy, Vec dvdx, Vec dvdy) {
    const Tag d;
    const Vec p = hn::Add(dudx, dvdy), q = hn::Sub(dudy, dvdx);
    const Vec r = hn::Sub(dudx, dvdy), s = hn::Add(dudy, dvdx);
    return hn::Mul(hn::Add(hn::Sqrt(hn::Add(hn::Mul(p, p), hn::Mul(q, q))),
                           hn::Sqrt(hn::Add(hn::Mul(r, r), hn::Mul(s, s)))),
                   hn::Set(d, 0.5));
}

// pixel_frac_1, lane by lane; see there for the geometry. It is split into
// what depends on the orientation pair and the Jacobian alone (the unit pair,
// pair_v, and the inverse, inverse_v) and the rest (pixel_frac_from_v), so
// that the loops can reuse the former while the Jacobian repeats.

// The pair of a lane that needs it brought to its larger component in
// [0.5, 1), one lane at a time as pixel_frac_1 does it (frexp and ldexp have
// no vector form here; the lanes that need it are rare).
HWY_INLINE void pair_to_unit_exponent_v(Vec &nu, Vec &nv) {
    const Tag d;
    HWY_ALIGN double bu[HWY_MAX_LANES_D(Tag)], bv[HWY_MAX_LANES_D(Tag)];
    hn::Store(nu, d, bu);
    hn::Store(nv, d, bv);
    for (size_t l = 0; l < hn::Lanes(d); ++l) {
        int e;
        std::frexp(std::max(std::fabs(bu[l]), std::fabs(bv[l])), &e);
        bu[l] = std::ldexp(bu[l], -e);
        bv[l] = std::ldexp(bv[l], -e);
    }
    nu = hn::Load(d, bu);
    nv = hn::Load(d, bv);
}

// The lanes of pair_v whose pair left the normal range: a tiny pair first
// (carried over again from its power-of-two scaled form), then a pair whose
// squared length overflows or underflows divided by its larger component.
HWY_NOINLINE void rare_pair_v(Vec nu, Vec nv, Vec dudx, Vec dudy, Vec dvdx, Vec dvdy, Vec &a,
                              Vec &b, Vec &r2) {
    const Tag d;
    const Vec zero = hn::Zero(d), dbl_min = hn::Set(d, DBL_MIN);
    const Mask tiny =
        hn::And(hn::And(hn::And(hn::IsFinite(a), hn::IsFinite(b)),
                        hn::And(hn::Lt(hn::Abs(a), dbl_min), hn::Lt(hn::Abs(b), dbl_min))),
                hn::And(hn::And(hn::IsFinite(nu), hn::IsFinite(nv)),
                        hn::Or(hn::Ne(nu, zero), hn::Ne(nv, zero))));
    if (!hn::AllFalse(d, tiny)) {
        pair_to_unit_exponent_v(nu, nv);
        a = hn::IfThenElse(tiny, hn::Sub(hn::Mul(nu, dudx), hn::Mul(nv, dvdx)), a);
        b = hn::IfThenElse(tiny, hn::Sub(hn::Mul(nv, dvdy), hn::Mul(nu, dudy)), b);
        r2 = hn::Add(hn::Mul(a, a), hn::Mul(b, b));
    }
    const Mask rescale = hn::And(hn::Or(hn::Gt(r2, hn::Set(d, DBL_MAX)), hn::Lt(r2, dbl_min)),
                                 hn::And(hn::And(hn::IsFinite(a), hn::IsFinite(b)),
                                         hn::Or(hn::Ne(a, zero), hn::Ne(b, zero))));
    if (!hn::AllFalse(d, rescale)) {
        const Vec fa = hn::Abs(a), fb = hn::Abs(b);
        const Vec m = hn::IfThenElse(hn::Lt(fa, fb), fb, fa);  // std::max(fa, fb)
        const Vec as = hn::Div(a, m), bs = hn::Div(b, m);
        a = hn::IfThenElse(rescale, as, a);
        b = hn::IfThenElse(rescale, bs, b);
        r2 = hn::IfThenElse(rescale, hn::Add(hn::Mul(as, as), hn::Mul(bs, bs)), r2);
    }
}

HWY_INLINE void pair_v(Vec nu, Vec nv, Vec dudx, Vec dudy, Vec dvdx, Vec dvdy, Vec &a_out,
                       Vec &b_out) {
    const Tag d;
    const Vec zero = hn::Zero(d), dbl_min = hn::Set(d, DBL_MIN);
    Vec a = hn::Sub(hn::Mul(nu, dudx), hn::Mul(nv, dvdx));
    Vec b = hn::Sub(hn::Mul(nv, dvdy), hn::Mul(nu, dudy));

    Vec r2 = hn::Add(hn::Mul(a, a), hn::Mul(b, b));
    // Both repairs of rare_pair_v need r2 outside the normal range (a pair
    // below DBL_MIN has r2 far below it): one test skips them for common
    // vectors.
    if (!hn::AllFalse(d, hn::Or(hn::Gt(r2, hn::Set(d, DBL_MAX)), hn::Lt(r2, dbl_min)))) {
        rare_pair_v(nu, nv, dudx, dudy, dvdx, dvdy, a, b, r2);
    }
    const Vec r = hn::Sqrt(r2);
    a_out = hn::Div(a, r);
    b_out = hn::Div(b, r);
}

// The four elements of J^-1, each its own quotient by det.
HWY_INLINE void inverse_v(Vec dudx, Vec dudy, Vec dvdx, Vec dvdy, Vec &i00, Vec &i01, Vec &i10,
                          Vec &i11) {
    const Vec det = hn::Sub(hn::Mul(dvdy, dudx), hn::Mul(dudy, dvdx));
    i00 = hn::Div(hn::Neg(dudy), det);
    i01 = hn::Div(dvdy, det);
    i10 = hn::Div(hn::Neg(dvdx), det);
    i11 = hn::Div(dudx, det);
}

HWY_INLINE Vec pixel_frac_from_v(Vec a, Vec b, Vec i00, Vec i01, Vec i10, Vec i11, Vec u0, Vec v0,
                                 Vec u, Vec v, Vec x, Vec y) {
    const Tag d;
    const Vec zero = hn::Zero(d), one = hn::Set(d, 1.0), half = hn::Set(d, 0.5);
    const Vec du = hn::Sub(u0, u);
    const Vec dv = hn::Sub(v0, v);
    Vec s0 = hn::Add(hn::Mul(i00, dv), hn::Mul(i01, du));
    Vec t0 = hn::Add(hn::Mul(i10, du), hn::Mul(i11, dv));
    s0 = hn::Sub(hn::Add(s0, x), x);
    t0 = hn::Sub(hn::Add(t0, y), y);

    // The complement flag starts true and flips with each reflection and
    // for a flat edge: true ^ bneg ^ aneg ^ !steep = steep ^ bneg ^ aneg.
    const Mask bneg = hn::Lt(b, zero);
    b = hn::IfThenElse(bneg, hn::Neg(b), b);
    s0 = hn::IfThenElse(bneg, hn::Neg(s0), s0);
    const Mask aneg = hn::Lt(a, zero);
    a = hn::IfThenElse(aneg, hn::Neg(a), a);
    t0 = hn::IfThenElse(aneg, hn::Neg(t0), t0);
    const Mask steep = hn::Gt(a, b);
    const Mask complement = hn::Xor(hn::Xor(steep, bneg), aneg);
    const Vec P = hn::IfThenElse(steep, a, b);
    const Vec Q = hn::IfThenElse(steep, b, a);
    const Vec C = hn::IfThenElse(steep, s0, t0);
    const Vec D = hn::IfThenElse(steep, t0, s0);

    const Vec E = hn::Add(hn::Add(hn::Div(hn::Mul(hn::Sub(hn::Set(d, -0.5), D), Q), P), C), half);
    const Mask full = hn::Gt(E, one);
    if (hn::AllTrue(d, full)) return hn::IfThenElse(complement, zero, one);  // 1 - 1 or 1
    const Vec F = hn::Add(hn::Add(hn::Div(hn::Mul(hn::Sub(half, D), Q), P), C), half);
    // The corner formulas are taken only where E <= 1 (or NaN) and F > 0;
    // elsewhere their values are never selected, so a vector without such
    // lanes (clear of the edge) skips their division.
    Vec beyond = one, below = zero;
    if (!hn::AllFalse(d, hn::AndNot(full, hn::Gt(F, zero)))) {
        // (0.5 * P) / Q of the corner beyond p = 1 and (P * 0.5) / Q of the
        // corner below p = F are the same quotient: one division serves both.
        const Vec h = hn::Div(hn::Mul(half, P), Q);
        const Vec oneE = hn::Sub(one, E);
        beyond = hn::IfThenElse(hn::Eq(E, one), one, hn::Sub(one, hn::Mul(hn::Mul(h, oneE), oneE)));
        below = hn::Mul(F, hn::Mul(h, F));
    }
    const Vec trapezoid = hn::Mul(hn::Add(F, E), half);
    // The if/else chain of pixel_frac_1 as blends, from its last branch to
    // its first: each later blend overrides the earlier ones, so every lane
    // ends with the branch that the scalar code takes.
    Vec raw = hn::IfThenElse(hn::Gt(F, zero), below, zero);
    raw = hn::IfThenElse(hn::Gt(E, zero), trapezoid, raw);
    raw = hn::IfThenElse(hn::Ge(F, one), beyond, raw);
    raw = hn::IfThenElse(hn::Gt(E, one), one, raw);

    raw = hn::IfThenElse(hn::Lt(raw, zero), zero, raw);
    raw = hn::IfThenElse(hn::Gt(raw, one), one, raw);
    return hn::IfThenElse(complement, hn::Sub(one, raw), raw);
}

// clear_of_edge_1, lane by lane: the lanes that pass, and their fraction in
// frac. The products of a, b, g and det are fused where the target fuses
// them: one rounding where the derivation allows two, so its bounds hold. kOneEdge: the edge is the
// loop's one edge, and kN is its 2^-24 N (infinite where N is out of range, which fails every
// lane); otherwise nu and nv are the lanes' own and kN is not used.
template <bool kOneEdge>
HWY_INLINE Mask clear_of_edge_v(Vec u0, Vec v0, Vec nu, Vec nv, Vec u, Vec v, Vec x, Vec y,
                                Vec dudx, Vec dudy, Vec dvdx, Vec dvdy, double kN, Vec &frac) {
    const Tag d;
    const Vec du = hn::Sub(u0, u);
    const Vec dv = hn::Sub(v0, v);
    const Vec ab = hn::Add(hn::Abs(hn::MulSub(nu, dudx, hn::Mul(nv, dvdx))),
                           hn::Abs(hn::MulSub(nv, dvdy, hn::Mul(nu, dudy))));
    const Vec g = hn::MulSub(nu, du, hn::Mul(nv, dv));
    const Vec adet = hn::Abs(hn::MulSub(dvdy, dudx, hn::Mul(dudy, dvdx)));
    const Vec c =
        hn::Max(hn::Add(hn::Abs(dudx), hn::Abs(dudy)), hn::Add(hn::Abs(dvdx), hn::Abs(dvdy)));
    const Vec duv = hn::Add(hn::Abs(du), hn::Abs(dv));
    const Vec X = hn::Add(hn::Add(hn::Abs(x), hn::Abs(y)), hn::Set(d, 1.0));
    Vec kNc, big = hn::Max(c, duv);
    if constexpr (kOneEdge) {
        kNc = hn::Mul(hn::Set(d, kN), c);
    } else {
        const Vec N = hn::Add(hn::Abs(nu), hn::Abs(nv));
        kNc = hn::Mul(hn::Mul(hn::Set(d, kClearMargin), N), c);
        big = hn::Max(big, N);
    }
    const Vec margin =
        hn::Mul(kNc, hn::Add(hn::Mul(c, duv), hn::Mul(adet, hn::Mul(X, hn::Set(d, kClearX)))));
    const Mask clear = hn::And(
        hn::And(hn::Gt(hn::Mul(hn::Sub(hn::Abs(g), hn::Mul(ab, hn::Set(d, 0.5))), adet), margin),
                hn::Ge(kNc, hn::Set(d, kClearLow))),
        hn::And(hn::Le(big, hn::Set(d, kClearRange)), hn::Ge(adet, hn::Set(d, kClearDet))));
    frac = hn::IfThenZeroElse(hn::Gt(g, hn::Zero(d)), hn::Set(d, 1.0));
    return clear;
}

// The Jacobian of the previous vector, for loops that reuse what they
// derived from it (unit pairs, the inverse, the footprint radius) while it
// repeats bit for bit, as in an image with one Jacobian for all pixels: equal
// inputs give equal quotients. Bits, not values: 0.0 and -0.0 compare equal
// but divide differently.
class JacobianCache {
public:
    // True when j0..j3 hold the previous bits in every lane, and so does what
    // was derived from the previous ones; otherwise j0..j3 become the
    // previous ones and the answer is false.
    HWY_INLINE bool repeats(Vec j0, Vec j1, Vec j2, Vec j3) {
        if (held_ && hn::AllTrue(Bits(), hn::Eq(differ(j0, j1, j2, j3), hn::Zero(Bits()))))
            return true;
        take(j0, j1, j2, j3);
        return false;
    }

    // The same for the lanes of `lanes` alone.
    HWY_INLINE bool repeats(Mask lanes, Vec j0, Vec j1, Vec j2, Vec j3) {
        const Bits du;
        if (held_ && hn::AllTrue(du, hn::Or(hn::Eq(differ(j0, j1, j2, j3), hn::Zero(du)),
                                            hn::RebindMask(du, hn::Not(lanes)))))
            return true;
        take(j0, j1, j2, j3);
        return false;
    }

    // Element k (dudx dudy dvdx dvdy) of the previous Jacobian.
    HWY_INLINE Vec operator[](int k) const { return get(k); }

private:
    using Bits = hn::RebindToUnsigned<Tag>;

    // The bits in which j0..j3 differ from the previous ones, or-ed together.
    HWY_INLINE hn::Vec<Bits> differ(Vec j0, Vec j1, Vec j2, Vec j3) const {
        const Bits du;
        const auto x = [&](Vec j, int k) HWY_ATTR {
            return hn::Xor(hn::BitCast(du, j), hn::BitCast(du, get(k)));
        };
        return hn::Or(hn::Or(x(j0, 0), x(j1, 1)), hn::Or(x(j2, 2), x(j3, 3)));
    }

    HWY_INLINE void take(Vec j0, Vec j1, Vec j2, Vec j3) {
        set(0, j0), set(1, j1), set(2, j2), set(3, j3);
        held_ = true;
    }

#if HWY_HAVE_SCALABLE
    // Sizeless vector types cannot be members: the previous Jacobian in memory.
    HWY_ALIGN double prev_[4][HWY_MAX_LANES_D(Tag)];
    HWY_INLINE Vec get(int k) const { return hn::Load(Tag(), prev_[k]); }
    HWY_INLINE void set(int k, Vec j) { hn::Store(j, Tag(), prev_[k]); }
#else
    Vec prev_[4];
    HWY_INLINE Vec get(int k) const { return prev_[k]; }
    HWY_INLINE void set(int k, Vec j) { prev_[k] = j; }
#endif
    bool held_ = false;
};

// enclosed_circle_1, lane by lane. A vector whose pixels are all clearly
// inside or outside costs the two footprint roots and the comparisons only.
// fr and inverse(i00, i01, i10, i11) come from the caller, which keeps
// them while the Jacobian repeats and forms the inverse only when asked.
template <class Inverse>
HWY_INLINE Vec enclosed_circle_v(Vec x, Vec y, Vec u, Vec v, double uc, double vc, double radius,
                                 Vec dudx, Vec dudy, Vec dvdx, Vec dvdy, Vec fr,
                                 const Inverse &inverse) {
    const Tag d;
    const Vec zero = hn::Zero(d), one = hn::Set(d, 1.0);
    const Vec ucv = hn::Set(d, uc), vcv = hn::Set(d, vc), rad = hn::Set(d, radius);
    const Vec ou = hn::Sub(u, ucv);
    const Vec ov = hn::Sub(v, vcv);
    const Vec d2 = hn::Add(hn::Mul(ou, ou), hn::Mul(ov, ov));

    const Vec rmf = hn::Sub(rad, fr);
    const Mask inside = hn::And(hn::Gt(rad, fr), hn::Gt(hn::Mul(rmf, rmf), d2));
    const Vec fmr = hn::Sub(fr, rad);
    const Mask small = hn::AndNot(
        inside, hn::And(hn::Le(rad, fr), hn::Or(hn::Lt(d2, hn::Mul(fmr, fmr)),
                                                hn::And(hn::Eq(rad, fr), hn::Eq(d2, zero)))));
    const Mask decided = hn::Or(inside, small);
    const Vec fpr = hn::Add(fr, rad);
    const Mask rim = hn::Not(hn::Or(decided, hn::Gt(d2, hn::Mul(fpr, fpr))));

    Vec out = hn::IfThenElseZero(inside, one);
    if (radius > 0.0 && !hn::AllFalse(d, small)) {  // else the small disk gives 0
        const Vec det = hn::Sub(hn::Mul(dvdy, dudx), hn::Mul(dudy, dvdx));
        const Vec share = hn::Div(hn::Set(d, M_PI * (radius * radius)), hn::Abs(det));
        const Vec val =
            hn::IfThenElse(hn::Lt(share, one), share, hn::IfThenElseZero(hn::Ge(share, one), one));
        out = hn::IfThenElse(small, val, out);
    }
    if (!hn::AllFalse(d, rim)) {
        const Vec dist = hn::Sqrt(d2);
        const Vec u0 = hn::Add(hn::Div(hn::Mul(ou, rad), dist), ucv);
        const Vec v0 = hn::Add(hn::Div(hn::Mul(ov, rad), dist), vcv);
        const Vec nu = hn::Div(hn::Neg(ou), dist);
        const Vec nv = hn::Div(ov, dist);
        Vec a, b, i00, i01, i10, i11;
        pair_v(nu, nv, dudx, dudy, dvdx, dvdy, a, b);
        inverse(i00, i01, i10, i11);
        out = hn::IfThenElse(rim, pixel_frac_from_v(a, b, i00, i01, i10, i11, u0, v0, u, v, x, y),
                             out);
    }
    return out;
}

// in_strut_disk, lane by lane.
HWY_INLINE Mask in_strut_disk_v(const Strut &k, Vec u, Vec v) {
    const Tag d;
    const Vec cu = hn::Sub(u, hn::Set(d, k.mu)), cv = hn::Sub(v, hn::Set(d, k.mv));
    return hn::Not(hn::Ge(hn::Add(hn::Mul(cu, cu), hn::Mul(cv, cv)), hn::Set(d, k.rr)));
}

// enclosed_strut_1 (strut_1), lane by lane, for the centres of `inside`
// (in the disk; the caller has tested it before it loaded the Jacobian); the
// kernels run only for a vector that holds a pixel near an edge. fr and
// frame(inverse, unit pairs of both edges) come from the caller, which keeps
// them while the Jacobian repeats and forms the frame only when asked.
template <class Frame>
HWY_INLINE Vec enclosed_strut_v(const Strut &k, Vec x, Vec y, Vec u, Vec v, Mask inside, Vec fr,
                                const Frame &frame) {
    const Tag d;
    const Vec zero = hn::Zero(d), one = hn::Set(d, 1.0);
    const Mask none = hn::Or(hn::Not(inside), hn::IsNaN(fr));
    const Vec T = hn::Add(fr, fr);
    const Vec u1 = hn::Set(d, k.u1), v1 = hn::Set(d, k.v1), nu1 = hn::Set(d, k.nu1),
              nv1 = hn::Set(d, k.nv1), u2 = hn::Set(d, k.u2), v2 = hn::Set(d, k.v2),
              nu2 = hn::Set(d, k.nu2), nv2 = hn::Set(d, k.nv2);
    const Vec w1 = hn::Sub(hn::Mul(hn::Sub(v, v1), nv1), hn::Mul(hn::Sub(u, u1), nu1));
    const Vec w2 = hn::Sub(hn::Mul(hn::Sub(v, v2), nv2), hn::Mul(hn::Sub(u, u2), nu2));
    const Mask near = hn::Or(hn::Gt(hn::Mul(T, hn::Set(d, k.L1)), hn::Abs(w1)),
                             hn::Gt(hn::Mul(T, hn::Set(d, k.L2)), hn::Abs(w2)));
    Vec out = hn::Sub(hn::IfThenElseZero(hn::Lt(w1, zero), one),
                      hn::IfThenElseZero(hn::Lt(w2, zero), one));
    if (!hn::AllFalse(d, hn::AndNot(none, near))) {
        Vec i00, i01, i10, i11, a1, b1, a2, b2;
        frame(i00, i01, i10, i11, a1, b1, a2, b2);
        const Vec f1 = pixel_frac_from_v(a1, b1, i00, i01, i10, i11, u1, v1, u, v, x, y);
        const Vec f2 = pixel_frac_from_v(a2, b2, i00, i01, i10, i11, u2, v2, u, v, x, y);
        out = hn::IfThenElse(near, hn::Sub(f1, f2), out);
    }
    return hn::IfThenElse(none, zero, out);
}

// The loops. Each output vector comes from kernel(at), where at holds the
// current position: at.load(p) is the vector of array p there. Two whole
// vectors per step (their independent divisions overlap in the pipeline),
// then one, then the last n mod N elements as a part, whose loads (LoadN)
// read the lanes past n-1 as zero and touch no memory there, and whose store
// (StoreN) writes only the elements before n. All inputs of a step are
// loaded before its results are stored, so out may be one of the inputs.
//
// Streaming stores write a large output without first reading its old
// contents into the cache, as an ordinary store does; of the streams between
// the loop and memory (every input, out read, out written) the read of out
// goes away. They need vector-aligned addresses, so a first part brings out
// to alignment; the fence afterwards orders the streamed stores before
// anything that follows the call.

// The position i of a step: a whole vector (kWhole) or its first r lanes.
template <bool kWhole>
struct At {
    size_t i, r;

    HWY_INLINE Vec load(const double *p) const {
        if constexpr (kWhole)
            return hn::LoadU(Tag(), p + i);
        else
            return hn::LoadN(Tag(), p + i, r);
    }
    // m in the lanes that hold pixels, false in the others.
    HWY_INLINE Mask only_pixels(Mask m) const {
        if constexpr (kWhole)
            return m;
        else
            return hn::And(m, hn::FirstN(Tag(), r));
    }
    // True when m holds in every lane that holds a pixel.
    HWY_INLINE bool all_pixels(Mask m) const {
        if constexpr (kWhole)
            return hn::AllTrue(Tag(), m);
        else
            return hn::AllTrue(Tag(), hn::Or(m, hn::Not(hn::FirstN(Tag(), r))));
    }
    // The lanes of m (pixels only) from p, zero elsewhere: for targets whose
    // masked loads leave the memory of the other lanes alone.
    HWY_INLINE Vec masked(Mask m, const double *p) const { return hn::MaskedLoad(m, Tag(), p + i); }
};

// strut_1 for the r pixels from i on, as one vector (zero past r). Out of
// line: it serves the rare vectors on a disk's rim, and the loop stays small.
HWY_NOINLINE Vec strut_by_pixel_v(const Strut &k, const double *const *in, size_t i, size_t r) {
    HWY_ALIGN double lane[HWY_MAX_LANES_D(Tag)] = {};
    for (size_t l = 0; l < r; ++l)
        lane[l] = strut_1(k, in[0][i + l], in[1][i + l], in[2][i + l], in[3][i + l], in + 4, i + l);
    return hn::Load(Tag(), lane);
}

// No first try (the Clear of run for the loops without one).
struct NoClear {};

template <bool kStream, class Kernel, class Clear>
HWY_INLINE size_t run_whole(double *HWY_RESTRICT O, size_t i, size_t n, const Kernel &kernel,
                            const Clear &clear) {
    const Tag d;
    const size_t N = hn::Lanes(d);
    const auto store = [&](Vec r, size_t at) HWY_ATTR {
        if constexpr (kStream)
            hn::Stream(r, d, O + at);
        else
            hn::StoreU(r, d, O + at);
    };
    // The kernel on pairs of vectors from i while a pair fits before end.
    const auto kernel_pairs = [&](size_t end) HWY_ATTR {
        for (; i + 2 * N <= end; i += 2 * N) {
            const Vec r0 = kernel(At<true>{i, N});
            const Vec r1 = kernel(At<true>{i + N, N});
            store(r0, i);
            store(r1, i + N);
        }
    };
    if constexpr (std::is_same_v<Clear, NoClear>) {
        kernel_pairs(n);
    } else {
        // clear(at, r) on every pair of vectors while both pass; after a pair
        // that fails, that one and the next 1, 2, 4 ... 32 pairs while it goes
        // on failing take the kernel. An image clear of the edge but for a
        // few vectors per row is cleared almost everywhere; random pixels,
        // where nearly every vector holds a pixel on the edge, pay for a try
        // on one pair in 33. The two loops keep their values in registers of
        // their own: the kernel loads its inputs anew.
        size_t after = 0;
        while (i + 2 * N <= n) {
            Vec r0, r1;
            const Mask m0 = clear(At<true>{i, N}, r0), m1 = clear(At<true>{i + N, N}, r1);
            if (hn::AllTrue(d, hn::And(m0, m1))) {
                store(r0, i);
                store(r1, i + N);
                i += 2 * N;
                after = 0;
                continue;
            }
            after = after == 0 ? 1 : std::min<size_t>(2 * after, 32);
            kernel_pairs(std::min(n, i + 2 * (after + 1) * N));
        }
    }
    for (; i + N <= n; i += N) store(kernel(At<true>{i, N}), i);
    return i;
}

template <class Kernel>
HWY_INLINE void run_part(double *HWY_RESTRICT O, size_t i, size_t r, const Kernel &kernel) {
    hn::StoreN(kernel(At<false>{i, r}), Tag(), O + i, r);
}

template <class Kernel, class Clear = NoClear>
HWY_INLINE void run(double *HWY_RESTRICT O, size_t n, bool stream, const Kernel &kernel,
                    const Clear &clear = Clear()) {
    const Tag d;
    const size_t N = hn::Lanes(d);
    const std::uintptr_t addr = reinterpret_cast<std::uintptr_t>(O);
    size_t i = 0;
    if (stream && addr % sizeof(double) == 0) {
        const size_t past = (addr / sizeof(double)) % N;  // elements past an aligned vector
        if (past != 0) {
            i = std::min(n, N - past);
            run_part(O, 0, i, kernel);
        }
        i = run_whole<true>(O, i, n, kernel, clear);
        hwy::FlushStream();
    } else {
        i = run_whole<false>(O, i, n, kernel, clear);
    }
    if (i < n) run_part(O, i, n - i, kernel);
}

// The SIMD loops of the four coverage functions: the arrays in[] in the
// order of the bindings, out and n as in the _run forms.

void pixel_frac_shared_simd(const double *e, const double *const *in, double *O, size_t n,
                            bool stream) {
    const Tag d;
    const double *U = in[0], *V = in[1], *X = in[2], *Y = in[3], *const *J = in + 4;
    const Vec u0 = hn::Set(d, e[0]), v0 = hn::Set(d, e[1]), nu = hn::Set(d, e[2]),
              nv = hn::Set(d, e[3]);
    // The unit pair and the inverse depend on the Jacobian alone here: kept
    // while it repeats.
    JacobianCache jac;
    Vec a = hn::Zero(d), b = a, i00 = a, i01 = a, i10 = a, i11 = a;
    const auto kernel = [&](const auto &at) FENWOK_KERNEL {
        const Vec j0 = at.load(J[0]), j1 = at.load(J[1]), j2 = at.load(J[2]), j3 = at.load(J[3]);
        if (!jac.repeats(j0, j1, j2, j3)) {
            pair_v(nu, nv, j0, j1, j2, j3, a, b);
            inverse_v(j0, j1, j2, j3, i00, i01, i10, i11);
        }
        return pixel_frac_from_v(a, b, i00, i01, i10, i11, u0, v0, at.load(U), at.load(V),
                                 at.load(X), at.load(Y));
    };
    // A vector whose pixels are all clear of the edge needs neither (clear
    // gives the lanes that are, run tries pairs of vectors). N of
    // clear_of_edge_1 is tested once, for the one edge.
    const double N = std::fabs(e[2]) + std::fabs(e[3]);
    const double kN = N <= kClearRange ? kClearMargin * N : HUGE_VAL;
    const double *const J0 = J[0], *const J1 = J[1], *const J2 = J[2], *const J3 = J[3];
    const auto clear = [&, kN, J0, J1, J2, J3](const At<true> &at, Vec &r) FENWOK_KERNEL {
        return clear_of_edge_v<true>(u0, v0, nu, nv, at.load(U), at.load(V), at.load(X), at.load(Y),
                                     at.load(J0), at.load(J1), at.load(J2), at.load(J3), kN, r);
    };
    run(O, n, stream, kernel, clear);
}

void pixel_frac_each_simd(const double *const *in, double *O, size_t n, bool stream) {
    const Tag d;
    const double *const *J = in + 8;
    // The inverse depends on the Jacobian alone: kept while it repeats.
    JacobianCache jac;
    Vec i00 = hn::Zero(d), i01 = i00, i10 = i00, i11 = i00;
    const auto kernel = [&](const auto &at) FENWOK_KERNEL {
        const Vec j0 = at.load(J[0]), j1 = at.load(J[1]), j2 = at.load(J[2]), j3 = at.load(J[3]);
        if (!jac.repeats(j0, j1, j2, j3)) inverse_v(j0, j1, j2, j3, i00, i01, i10, i11);
        Vec a, b;
        pair_v(at.load(in[2]), at.load(in[3]), j0, j1, j2, j3, a, b);
        return pixel_frac_from_v(a, b, i00, i01, i10, i11, at.load(in[0]), at.load(in[1]),
                                 at.load(in[4]), at.load(in[5]), at.load(in[6]), at.load(in[7]));
    };
    // A vector whose pixels are all clear of their edges needs neither.
    const auto clear = [&](const At<true> &at, Vec &r) FENWOK_KERNEL {
        return clear_of_edge_v<false>(at.load(in[0]), at.load(in[1]), at.load(in[2]),
                                      at.load(in[3]), at.load(in[4]), at.load(in[5]),
                                      at.load(in[6]), at.load(in[7]), at.load(J[0]), at.load(J[1]),
                                      at.load(J[2]), at.load(J[3]), 0.0, r);
    };
    run(O, n, stream, kernel, clear);
}

void enclosed_circle_simd(const double *c, const double *const *in, double *O, size_t n,
                          bool stream) {
    const Tag d;
    const double *X = in[0], *Y = in[1], *U = in[2], *V = in[3], *const *J = in + 4;
    // The footprint radius is kept while the Jacobian repeats, the inverse
    // formed only for a vector near the rim.
    JacobianCache jac;
    Vec fr = hn::Zero(d), i00 = fr, i01 = fr, i10 = fr, i11 = fr;
    bool have_inverse = false;
    const auto inverse = [&](Vec &o00, Vec &o01, Vec &o10, Vec &o11) HWY_ATTR {
        if (!have_inverse) inverse_v(jac[0], jac[1], jac[2], jac[3], i00, i01, i10, i11);
        have_inverse = true;
        o00 = i00, o01 = i01, o10 = i10, o11 = i11;
    };
    run(O, n, stream, [&](const auto &at) FENWOK_KERNEL {
        const Vec j0 = at.load(J[0]), j1 = at.load(J[1]), j2 = at.load(J[2]), j3 = at.load(J[3]);
        if (!jac.repeats(j0, j1, j2, j3)) {
            fr = footprint_radius_v(j0, j1, j2, j3);
            have_inverse = false;
        }
        return enclosed_circle_v(at.load(X), at.load(Y), at.load(U), at.load(V), c[0], c[1], c[2],
                                 j0, j1, j2, j3, fr, inverse);
    });
}

void enclosed_strut_simd(const Strut &k, const double *const *in, double *O, size_t n,
                         bool stream) {
    const Tag d;
    const double *X = in[0], *Y = in[1], *U = in[2], *V = in[3], *const *J = in + 4;
    const Vec nu1 = hn::Set(d, k.nu1), nv1 = hn::Set(d, k.nv1), nu2 = hn::Set(d, k.nu2),
              nv2 = hn::Set(d, k.nv2);
    // The footprint radius is kept while the Jacobian repeats in the lanes
    // inside the disk, the frame formed only for a vector near an edge.
    JacobianCache jac;
    Vec fr = hn::Zero(d), i00 = fr, i01 = fr, i10 = fr, i11 = fr, a1 = fr, b1 = fr, a2 = fr,
        b2 = fr;
    bool have_frame = false;
    const auto frame = [&](Vec &o00, Vec &o01, Vec &o10, Vec &o11, Vec &oa1, Vec &ob1, Vec &oa2,
                           Vec &ob2) HWY_ATTR {
        if (!have_frame) {
            const Vec j0 = jac[0], j1 = jac[1], j2 = jac[2], j3 = jac[3];
            inverse_v(j0, j1, j2, j3, i00, i01, i10, i11);
            pair_v(nu1, nv1, j0, j1, j2, j3, a1, b1);
            pair_v(nu2, nv2, j0, j1, j2, j3, a2, b2);
        }
        have_frame = true;
        o00 = i00, o01 = i01, o10 = i10, o11 = i11, oa1 = a1, ob1 = b1, oa2 = a2, ob2 = b2;
    };
    run(O, n, stream, [&](const auto &at) FENWOK_KERNEL {
        // The Jacobian of a pixel is read only if its centre is inside the
        // disk (a caller may pass Jacobian arrays that are valid only
        // there), and a vector with no such pixel costs the disk test alone.
        const Vec u = at.load(U), v = at.load(V);
        const Mask inside = at.only_pixels(in_strut_disk_v(k, u, v));
        Vec j0, j1, j2, j3;
        bool same;
        if (at.all_pixels(inside)) {
            j0 = at.load(J[0]), j1 = at.load(J[1]), j2 = at.load(J[2]), j3 = at.load(J[3]);
            same = jac.repeats(j0, j1, j2, j3);
        } else if (hn::AllFalse(d, inside)) {
            return hn::Zero(d);
        } else {
#if HWY_MEM_OPS_MIGHT_FAULT
            // This target's masked loads may touch the lanes they leave
            // out: the pixels of a vector on the rim one at a time.
            return strut_by_pixel_v(k, in, at.i, at.r);
#else
            j0 = at.masked(inside, J[0]), j1 = at.masked(inside, J[1]);
            j2 = at.masked(inside, J[2]), j3 = at.masked(inside, J[3]);
            same = jac.repeats(inside, j0, j1, j2, j3);
#endif
        }
        if (!same) {
            fr = footprint_radius_v(j0, j1, j2, j3);
            have_frame = false;
        }
        return enclosed_strut_v(k, at.load(X), at.load(Y), u, v, inside, fr, frame);
    });
}

}  // namespace HWY_NAMESPACE
}  // namespace simd
}  // namespace fenwok
HWY_AFTER_NAMESPACE();

#endif  // FENWOK_HAVE_HWY

#ifndef FENWOK_TARGET_PASS

namespace fenwok {

#if FENWOK_HAVE_HWY
namespace simd {
// One table per function of the addresses of all its per-target copies;
// HWY_DYNAMIC_DISPATCH calls the copy of the best target that the CPU
// supports (chosen at the first call).
HWY_EXPORT(pixel_frac_shared_simd);
HWY_EXPORT(pixel_frac_each_simd);
HWY_EXPORT(enclosed_circle_simd);
HWY_EXPORT(enclosed_strut_simd);
}  // namespace simd
#endif

// True when an input array overlaps out without being out itself: a vector
// loop would then read elements that it has already written, so the scalar
// loop, which keeps the element-by-element order, runs instead.
bool overlaps(const double *in, const double *out, std::size_t n) {
    const std::uintptr_t a = reinterpret_cast<std::uintptr_t>(in);
    const std::uintptr_t o = reinterpret_cast<std::uintptr_t>(out);
    const std::uintptr_t bytes = n * sizeof(double);
    return a != o && a < o + bytes && o < a + bytes;
}

// True when the k arrays in[] and out must take the scalar loop.
bool use_scalar(const double *const *in, std::size_t k, const double *out, std::size_t n) {
#if FENWOK_HAVE_HWY
#ifdef FENWOK_TARGET_CONTROL
    if (scalar_only()) return true;
#endif
    for (std::size_t j = 0; j < k; ++j)
        if (overlaps(in[j], out, n)) return true;
    return false;
#else
    (void)in, (void)k, (void)out, (void)n;
    return true;
#endif
}

// The array forms, on arrays of n doubles: in[] are the per-pixel inputs in
// the binding's order; out may be the very same array as an input, and any
// other overlap takes the scalar loop. stream: write out with streaming
// stores (the bindings ask for it from kStreamMin elements on).

void pixel_frac_shared_run(const double edge[4], const double *const in[8], double *out,
                           std::size_t n, bool stream) {
    if (n == 0) return;
    if (use_scalar(in, 8, out, n)) return pixel_frac_shared_scalar(edge, in, out, n);
#if FENWOK_HAVE_HWY
    HWY_DYNAMIC_DISPATCH(simd::pixel_frac_shared_simd)(edge, in, out, n, stream);
#else
    (void)stream;
#endif
}

void pixel_frac_each_run(const double *const in[12], double *out, std::size_t n, bool stream) {
    if (n == 0) return;
    if (use_scalar(in, 12, out, n)) return pixel_frac_each_scalar(in, out, n);
#if FENWOK_HAVE_HWY
    HWY_DYNAMIC_DISPATCH(simd::pixel_frac_each_simd)(in, out, n, stream);
#else
    (void)stream;
#endif
}

void enclosed_circle_run(const double disk[3], const double *const in[8], double *out,
                         std::size_t n, bool stream) {
    if (n == 0) return;
    if (use_scalar(in, 8, out, n)) return enclosed_circle_scalar(disk, in, out, n);
#if FENWOK_HAVE_HWY
    HWY_DYNAMIC_DISPATCH(simd::enclosed_circle_simd)(disk, in, out, n, stream);
#else
    (void)stream;
#endif
}

// The Jacobian of a pixel is read only where its centre is inside the disk.
void enclosed_strut_run(const double strut[9], const double *const in[8], double *out,
                        std::size_t n, bool stream) {
    if (n == 0) return;
    if (use_scalar(in, 8, out, n)) return enclosed_strut_scalar(strut, in, out, n);
#if FENWOK_HAVE_HWY
    HWY_DYNAMIC_DISPATCH(simd::enclosed_strut_simd)
    (strut_constants(strut), in, out, n, stream);
#else
    (void)stream;
#endif
}

}  // namespace fenwok

#endif  // !FENWOK_TARGET_PASS
