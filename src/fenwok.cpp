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
// transcription bit for bit.
//
// Arrays cross the boundary as raw addresses and counts; nothing here checks
// them (the fenwok package does).

// The scalar section below is compiled once; the SIMD section after it is
// compiled once per instruction-set target (Highway includes this file again
// for each), so everything outside it is guarded.
#ifndef FENWOK_SCALAR_SECTION
#define FENWOK_SCALAR_SECTION

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

using u64 = std::uint64_t;

// Outputs of at least this many elements (4 MiB) are written with streaming
// stores by the bound functions.
constexpr std::size_t kStreamMin = std::size_t{1} << 19;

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

// Fraction on the positive side of edge 1 minus that on the positive side of
// edge 2, for pixel centres inside the disk of the given diameter about the
// midpoint of the two edge points; 0 outside it.
double enclosed_strut_1(double x, double y, double u, double v, double diameter, double u1,
                        double v1, double nu1, double nv1, double u2, double v2, double nu2,
                        double nv2, double dudx, double dudy, double dvdx, double dvdy) {
    const double mu = (u2 + u1) * 0.5;
    const double mv = (v2 + v1) * 0.5;
    const double r = diameter * 0.5;
    if ((u - mu) * (u - mu) + (v - mv) * (v - mv) >= r * r) return 0.0;

    const double fr = footprint_radius(dudx, dudy, dvdx, dvdy);
    if (std::isnan(fr)) return 0.0;
    const double T = fr + fr;

    // wk is minus edge k's half-plane function at the pixel centre, that is
    // Lk times the signed distance of the centre from the line (positive on
    // the uncovered side). The pixel reaches at most 0.5*sqrt(2)*fr < T from
    // its centre, so |wk| >= T*Lk puts it wholly on one side of edge k.
    const double L1 = std::sqrt(nu1 * nu1 + nv1 * nv1);
    const double L2 = std::sqrt(nu2 * nu2 + nv2 * nv2);
    const double w1 = (v - v1) * nv1 - (u - u1) * nu1;
    const double w2 = (v - v2) * nv2 - (u - u2) * nu2;
    if ((T * L1) > std::fabs(w1) || (T * L2) > std::fabs(w2)) {
        return pixel_frac_1(u1, v1, nu1, nv1, u, v, x, y, dudx, dudy, dvdx, dvdy) -
               pixel_frac_1(u2, v2, nu2, nv2, u, v, x, y, dudx, dudy, dvdx, dvdy);
    }
    // Far from both edges: each kernel fraction is 1 on the covered side, 0
    // on the other.
    const double h1 = (w1 < 0.0) ? 1.0 : 0.0;
    const double h2 = (w2 < 0.0) ? 1.0 : 0.0;
    return h1 - h2;
}

// ---------------------------------------------------------------------------
// Array forms. Each walks i = 0 .. n-1 and reads every input of element i
// before it writes out[i], so out may be one of the input arrays.
// These scalar loops are the reference path; the SIMD section below defines
// the dispatching array forms (same names without _scalar).

void pixel_frac_shared_scalar(const double e[4], const double *const in[8], double *out,
                              std::size_t n) {
    for (std::size_t i = 0; i < n; ++i)
        out[i] = pixel_frac_1(e[0], e[1], e[2], e[3], in[0][i], in[1][i], in[2][i], in[3][i],
                              in[4][i], in[5][i], in[6][i], in[7][i]);
}

void pixel_frac_each_scalar(const double *const in[12], double *out, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i)
        out[i] = pixel_frac_1(in[0][i], in[1][i], in[2][i], in[3][i], in[4][i], in[5][i],
                              in[6][i], in[7][i], in[8][i], in[9][i], in[10][i], in[11][i]);
}

void enclosed_circle_scalar(const double c[3], const double *const in[8], double *out,
                            std::size_t n) {
    for (std::size_t i = 0; i < n; ++i)
        out[i] = enclosed_circle_1(in[0][i], in[1][i], in[2][i], in[3][i], c[0], c[1], c[2],
                                   in[4][i], in[5][i], in[6][i], in[7][i]);
}

void enclosed_strut_scalar(const double k[9], const double *const in[8], double *out,
                           std::size_t n) {
    for (std::size_t i = 0; i < n; ++i)
        out[i] = enclosed_strut_1(in[0][i], in[1][i], in[2][i], in[3][i], k[0], k[1], k[2], k[3],
                                  k[4], k[5], k[6], k[7], k[8], in[4][i], in[5][i], in[6][i],
                                  in[7][i]);
}

// ---------------------------------------------------------------------------
// Polygon grid containment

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

}  // namespace

#endif  // FENWOK_SCALAR_SECTION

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
// How the passes go: the compiler reads this file once from the top (the
// scalar section above is guarded, so it is compiled only then). At the
// include of foreach_target.h, Highway includes HWY_TARGET_INCLUDE again,
// once for each enabled target other than the baseline, with HWY_TARGET
// set to that target; each such pass compiles the SIMD section below for
// its target and skips everything guarded. Back in the first pass,
// HWY_TARGET is the baseline (SSE2 on x86-64), the SIMD section is compiled
// once more for it, and HWY_ONCE is true: the dispatch tables, the array
// forms and the module, which must exist only once, follow.
#undef HWY_TARGET_INCLUDE                       // (it may be left from a pass)
#define HWY_TARGET_INCLUDE FENWOK_SELF_INCLUDE  // the file to include per target
#include <hwy/foreach_target.h>                 // the passes over the targets
#include <hwy/highway.h>                        // the ops for the current HWY_TARGET
#include <hwy/cache_control.h>                  // FlushStream

#ifndef FENWOK_SIMD_TYPES
#define FENWOK_SIMD_TYPES
namespace fenwok_simd {
// The per-call constants of enclosed_strut_1: the same values the scalar
// form computes for every pixel. Shared by all targets.
struct Strut {
    double mu, mv, rr, u1, v1, nu1, nv1, u2, v2, nu2, nv2, L1, L2;
};
}  // namespace fenwok_simd
#endif

// From here to HWY_AFTER_NAMESPACE the code is compiled once per target:
// HWY_BEFORE_NAMESPACE switches the compiler to that target's instruction
// set, and HWY_NAMESPACE names a namespace of its own (N_AVX2, N_SSE4 ...),
// so every target's copy of the functions gets a distinct name.
HWY_BEFORE_NAMESPACE();
namespace fenwok_simd {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

using D = hn::ScalableTag<double>;  // a full vector of doubles on this target
using V = hn::Vec<D>;
using M = hn::Mask<D>;

// footprint_radius, lane by lane.
HWY_INLINE V footprint_radius_v(V dudx, V dudy, V dvdx, V dvdy) {
    const D d;
    const V p = hn::Add(dudx, dvdy), q = hn::Sub(dudy, dvdx);
    const V r = hn::Sub(dudx, dvdy), s = hn::Add(dudy, dvdx);
    return hn::Mul(hn::Add(hn::Sqrt(hn::Add(hn::Mul(p, p), hn::Mul(q, q))),
                           hn::Sqrt(hn::Add(hn::Mul(r, r), hn::Mul(s, s)))),
                   hn::Set(d, 0.5));
}

// pixel_frac_1, lane by lane; see there for the geometry. It is split into
// what depends on the orientation pair and the Jacobian alone (the unit pair,
// pair_v, and the inverse, inverse_v) and the rest (pixel_frac_from), so
// that the loops can reuse the former while the Jacobian repeats.

// The pair of a lane that needs it brought to its larger component in
// [0.5, 1), one lane at a time as pixel_frac_1 does it (frexp and ldexp have
// no vector form here; the lanes that need it are rare).
HWY_INLINE void pair_to_unit_exponent(V &nu, V &nv) {
    const D d;
    HWY_ALIGN double bu[HWY_MAX_LANES_D(D)], bv[HWY_MAX_LANES_D(D)];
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
HWY_NOINLINE void rare_pair(V nu, V nv, V dudx, V dudy, V dvdx, V dvdy, V &a, V &b, V &r2) {
    const D d;
    const V zero = hn::Zero(d), dbl_min = hn::Set(d, DBL_MIN);
    const M tiny = hn::And(
        hn::And(hn::And(hn::IsFinite(a), hn::IsFinite(b)),
                hn::And(hn::Lt(hn::Abs(a), dbl_min), hn::Lt(hn::Abs(b), dbl_min))),
        hn::And(hn::And(hn::IsFinite(nu), hn::IsFinite(nv)),
                hn::Or(hn::Ne(nu, zero), hn::Ne(nv, zero))));
    if (!hn::AllFalse(d, tiny)) {
        pair_to_unit_exponent(nu, nv);
        a = hn::IfThenElse(tiny, hn::Sub(hn::Mul(nu, dudx), hn::Mul(nv, dvdx)), a);
        b = hn::IfThenElse(tiny, hn::Sub(hn::Mul(nv, dvdy), hn::Mul(nu, dudy)), b);
        r2 = hn::Add(hn::Mul(a, a), hn::Mul(b, b));
    }
    const M rescale =
        hn::And(hn::Or(hn::Gt(r2, hn::Set(d, DBL_MAX)), hn::Lt(r2, dbl_min)),
                hn::And(hn::And(hn::IsFinite(a), hn::IsFinite(b)),
                        hn::Or(hn::Ne(a, zero), hn::Ne(b, zero))));
    if (!hn::AllFalse(d, rescale)) {
        const V fa = hn::Abs(a), fb = hn::Abs(b);
        const V m = hn::IfThenElse(hn::Lt(fa, fb), fb, fa);  // std::max(fa, fb)
        const V as = hn::Div(a, m), bs = hn::Div(b, m);
        a = hn::IfThenElse(rescale, as, a);
        b = hn::IfThenElse(rescale, bs, b);
        r2 = hn::IfThenElse(rescale, hn::Add(hn::Mul(as, as), hn::Mul(bs, bs)), r2);
    }
}

HWY_INLINE void pair_v(V nu, V nv, V dudx, V dudy, V dvdx, V dvdy, V &a_out, V &b_out) {
    const D d;
    const V zero = hn::Zero(d), dbl_min = hn::Set(d, DBL_MIN);
    V a = hn::Sub(hn::Mul(nu, dudx), hn::Mul(nv, dvdx));
    V b = hn::Sub(hn::Mul(nv, dvdy), hn::Mul(nu, dudy));

    V r2 = hn::Add(hn::Mul(a, a), hn::Mul(b, b));
    // Both repairs of rare_pair need r2 outside the normal range (a pair
    // below DBL_MIN has r2 far below it): one test skips them for common
    // vectors.
    if (!hn::AllFalse(d, hn::Or(hn::Gt(r2, hn::Set(d, DBL_MAX)), hn::Lt(r2, dbl_min)))) {
        rare_pair(nu, nv, dudx, dudy, dvdx, dvdy, a, b, r2);
    }
    const V r = hn::Sqrt(r2);
    a_out = hn::Div(a, r);
    b_out = hn::Div(b, r);
}

// The four elements of J^-1, each its own quotient by det.
HWY_INLINE void inverse_v(V dudx, V dudy, V dvdx, V dvdy, V &i00, V &i01, V &i10, V &i11) {
    const V det = hn::Sub(hn::Mul(dvdy, dudx), hn::Mul(dudy, dvdx));
    i00 = hn::Div(hn::Neg(dudy), det);
    i01 = hn::Div(dvdy, det);
    i10 = hn::Div(hn::Neg(dvdx), det);
    i11 = hn::Div(dudx, det);
}

HWY_INLINE V pixel_frac_from(V a, V b, V i00, V i01, V i10, V i11, V u0, V v0, V u, V v, V x,
                             V y) {
    const D d;
    const V zero = hn::Zero(d), one = hn::Set(d, 1.0), half = hn::Set(d, 0.5);
    const V du = hn::Sub(u0, u);
    const V dv = hn::Sub(v0, v);
    V s0 = hn::Add(hn::Mul(i00, dv), hn::Mul(i01, du));
    V t0 = hn::Add(hn::Mul(i10, du), hn::Mul(i11, dv));
    s0 = hn::Sub(hn::Add(s0, x), x);
    t0 = hn::Sub(hn::Add(t0, y), y);

    // The complement flag starts true and flips with each reflection and
    // for a flat edge: true ^ bneg ^ aneg ^ !steep = steep ^ bneg ^ aneg.
    const M bneg = hn::Lt(b, zero);
    b = hn::IfThenElse(bneg, hn::Neg(b), b);
    s0 = hn::IfThenElse(bneg, hn::Neg(s0), s0);
    const M aneg = hn::Lt(a, zero);
    a = hn::IfThenElse(aneg, hn::Neg(a), a);
    t0 = hn::IfThenElse(aneg, hn::Neg(t0), t0);
    const M steep = hn::Gt(a, b);
    const M complement = hn::Xor(hn::Xor(steep, bneg), aneg);
    const V P = hn::IfThenElse(steep, a, b);
    const V Q = hn::IfThenElse(steep, b, a);
    const V C = hn::IfThenElse(steep, s0, t0);
    const V Dd = hn::IfThenElse(steep, t0, s0);

    const V E = hn::Add(hn::Add(hn::Div(hn::Mul(hn::Sub(hn::Set(d, -0.5), Dd), Q), P), C), half);
    const M full = hn::Gt(E, one);
    if (hn::AllTrue(d, full)) return hn::IfThenElse(complement, zero, one);  // 1 - 1 or 1
    const V F = hn::Add(hn::Add(hn::Div(hn::Mul(hn::Sub(half, Dd), Q), P), C), half);
    // The corner formulas are taken only where E <= 1 (or NaN) and F > 0;
    // elsewhere their values are never selected, so a vector without such
    // lanes (clear of the edge) skips their division.
    V beyond = one, below = zero;
    if (!hn::AllFalse(d, hn::AndNot(full, hn::Gt(F, zero)))) {
        // (0.5 * P) / Q of the corner beyond p = 1 and (P * 0.5) / Q of the
        // corner below p = F are the same quotient: one division serves both.
        const V h = hn::Div(hn::Mul(half, P), Q);
        const V oneE = hn::Sub(one, E);
        beyond = hn::IfThenElse(hn::Eq(E, one), one,
                                hn::Sub(one, hn::Mul(hn::Mul(h, oneE), oneE)));
        below = hn::Mul(F, hn::Mul(h, F));
    }
    const V trapezoid = hn::Mul(hn::Add(F, E), half);
    // The if/else chain, innermost branch first.
    V raw = hn::IfThenElse(hn::Gt(F, zero), below, zero);
    raw = hn::IfThenElse(hn::Gt(E, zero), trapezoid, raw);
    raw = hn::IfThenElse(hn::Ge(F, one), beyond, raw);
    raw = hn::IfThenElse(hn::Gt(E, one), one, raw);

    raw = hn::IfThenElse(hn::Lt(raw, zero), zero, raw);
    raw = hn::IfThenElse(hn::Gt(raw, one), one, raw);
    return hn::IfThenElse(complement, hn::Sub(one, raw), raw);
}

HWY_INLINE V pixel_frac_v(V u0, V v0, V nu, V nv, V u, V v, V x, V y, V dudx, V dudy, V dvdx,
                          V dvdy) {
    V a, b, i00, i01, i10, i11;
    pair_v(nu, nv, dudx, dudy, dvdx, dvdy, a, b);
    inverse_v(dudx, dudy, dvdx, dvdy, i00, i01, i10, i11);
    return pixel_frac_from(a, b, i00, i01, i10, i11, u0, v0, u, v, x, y);
}

// True when the four Jacobian vectors hold exactly the bits of the previous
// four (an image with one Jacobian for all pixels): equal inputs give equal
// quotients, so the previous ones can be reused. Bits, not values: 0.0 and
// -0.0 compare equal but divide differently.
HWY_INLINE bool same_bits(V j0, V j1, V j2, V j3, V p0, V p1, V p2, V p3) {
    const hn::RebindToUnsigned<D> du;
    const auto x = hn::Or(hn::Or(hn::Xor(hn::BitCast(du, j0), hn::BitCast(du, p0)),
                                 hn::Xor(hn::BitCast(du, j1), hn::BitCast(du, p1))),
                          hn::Or(hn::Xor(hn::BitCast(du, j2), hn::BitCast(du, p2)),
                                 hn::Xor(hn::BitCast(du, j3), hn::BitCast(du, p3))));
    return hn::AllTrue(du, hn::Eq(x, hn::Zero(du)));
}

// enclosed_circle_1, lane by lane. A vector whose pixels are all clearly
// inside or outside costs the two footprint roots and the comparisons only.
// fr and inverse(i00, i01, i10, i11) come from the caller, which keeps
// them while the Jacobian repeats and forms the inverse only when asked.
template <class Inverse>
HWY_INLINE V enclosed_circle_v(V x, V y, V u, V v, double uc, double vc, double radius, V dudx,
                               V dudy, V dvdx, V dvdy, V fr, const Inverse &inverse) {
    const D d;
    const V zero = hn::Zero(d), one = hn::Set(d, 1.0);
    const V ucv = hn::Set(d, uc), vcv = hn::Set(d, vc), rad = hn::Set(d, radius);
    const V ou = hn::Sub(u, ucv);
    const V ov = hn::Sub(v, vcv);
    const V d2 = hn::Add(hn::Mul(ou, ou), hn::Mul(ov, ov));

    const V rmf = hn::Sub(rad, fr);
    const M inside = hn::And(hn::Gt(rad, fr), hn::Gt(hn::Mul(rmf, rmf), d2));
    const V fmr = hn::Sub(fr, rad);
    const M small = hn::AndNot(
        inside, hn::And(hn::Le(rad, fr), hn::Or(hn::Lt(d2, hn::Mul(fmr, fmr)),
                                                hn::And(hn::Eq(rad, fr), hn::Eq(d2, zero)))));
    const M decided = hn::Or(inside, small);
    const V fpr = hn::Add(fr, rad);
    const M rim = hn::Not(hn::Or(decided, hn::Gt(d2, hn::Mul(fpr, fpr))));

    V out = hn::IfThenElseZero(inside, one);
    if (radius > 0.0 && !hn::AllFalse(d, small)) {  // else the small disk gives 0
        const V det = hn::Sub(hn::Mul(dvdy, dudx), hn::Mul(dudy, dvdx));
        const V share = hn::Div(hn::Set(d, M_PI * (radius * radius)), hn::Abs(det));
        const V val =
            hn::IfThenElse(hn::Lt(share, one), share, hn::IfThenElseZero(hn::Ge(share, one), one));
        out = hn::IfThenElse(small, val, out);
    }
    if (!hn::AllFalse(d, rim)) {
        const V dist = hn::Sqrt(d2);
        const V u0 = hn::Add(hn::Div(hn::Mul(ou, rad), dist), ucv);
        const V v0 = hn::Add(hn::Div(hn::Mul(ov, rad), dist), vcv);
        const V nu = hn::Div(hn::Neg(ou), dist);
        const V nv = hn::Div(ov, dist);
        V a, b, i00, i01, i10, i11;
        pair_v(nu, nv, dudx, dudy, dvdx, dvdy, a, b);
        inverse(i00, i01, i10, i11);
        out = hn::IfThenElse(rim, pixel_frac_from(a, b, i00, i01, i10, i11, u0, v0, u, v, x, y),
                             out);
    }
    return out;
}

// enclosed_strut_1, lane by lane; the kernels run only for a vector that
// holds a pixel near an edge.
// fr and frame(inverse, unit pairs of both edges) come from the caller,
// which keeps them while the Jacobian repeats and forms the frame only when
// asked.
template <class Frame>
HWY_INLINE V enclosed_strut_v(const Strut &k, V x, V y, V u, V v, V fr, const Frame &frame) {
    const D d;
    const V zero = hn::Zero(d), one = hn::Set(d, 1.0);
    const V cu = hn::Sub(u, hn::Set(d, k.mu)), cv = hn::Sub(v, hn::Set(d, k.mv));
    const M outside = hn::Ge(hn::Add(hn::Mul(cu, cu), hn::Mul(cv, cv)), hn::Set(d, k.rr));
    const M none = hn::Or(outside, hn::IsNaN(fr));
    const V T = hn::Add(fr, fr);

    const V u1 = hn::Set(d, k.u1), v1 = hn::Set(d, k.v1), nu1 = hn::Set(d, k.nu1),
            nv1 = hn::Set(d, k.nv1), u2 = hn::Set(d, k.u2), v2 = hn::Set(d, k.v2),
            nu2 = hn::Set(d, k.nu2), nv2 = hn::Set(d, k.nv2);
    const V w1 = hn::Sub(hn::Mul(hn::Sub(v, v1), nv1), hn::Mul(hn::Sub(u, u1), nu1));
    const V w2 = hn::Sub(hn::Mul(hn::Sub(v, v2), nv2), hn::Mul(hn::Sub(u, u2), nu2));
    const M near = hn::Or(hn::Gt(hn::Mul(T, hn::Set(d, k.L1)), hn::Abs(w1)),
                          hn::Gt(hn::Mul(T, hn::Set(d, k.L2)), hn::Abs(w2)));
    V out = hn::Sub(hn::IfThenElseZero(hn::Lt(w1, zero), one),
                    hn::IfThenElseZero(hn::Lt(w2, zero), one));
    if (!hn::AllFalse(d, hn::AndNot(none, near))) {
        V i00, i01, i10, i11, a1, b1, a2, b2;
        frame(i00, i01, i10, i11, a1, b1, a2, b2);
        const V f1 = pixel_frac_from(a1, b1, i00, i01, i10, i11, u1, v1, u, v, x, y);
        const V f2 = pixel_frac_from(a2, b2, i00, i01, i10, i11, u2, v2, u, v, x, y);
        out = hn::IfThenElse(near, hn::Sub(f1, f2), out);
    }
    return hn::IfThenElse(none, zero, out);
}

// The loops. Each output vector comes from kernel(load), where load(p) is
// the vector of array p at the current position: two whole vectors per step
// (their independent divisions overlap in the pipeline), then one, then the
// last n mod N elements with LoadN, whose missing lanes read as zero and
// touch no memory past element n-1, and StoreN, which writes only those
// elements. All inputs of a step are loaded before its results are stored,
// so out may be one of the inputs.
//
// A large output goes to memory with streaming stores, which skip reading
// the old contents of out into the cache first: one stream of the nine
// fewer. They need vector-aligned addresses, so a first partial vector
// (LoadN/StoreN again) brings out to alignment; the fence afterwards orders
// the streamed stores before anything that follows the call.
template <bool kStream, class Kernel>
HWY_INLINE size_t run_whole(double *HWY_RESTRICT O, size_t i, size_t n, const Kernel &kernel) {
    const D d;
    const size_t N = hn::Lanes(d);
    const auto store = [&](V r, size_t at) HWY_ATTR {
        if constexpr (kStream)
            hn::Stream(r, d, O + at);
        else
            hn::StoreU(r, d, O + at);
    };
    for (; i + 2 * N <= n; i += 2 * N) {
        const V r0 = kernel([&](const double *p) HWY_ATTR { return hn::LoadU(d, p + i); });
        const V r1 = kernel([&](const double *p) HWY_ATTR { return hn::LoadU(d, p + i + N); });
        store(r0, i);
        store(r1, i + N);
    }
    for (; i + N <= n; i += N)
        store(kernel([&](const double *p) HWY_ATTR { return hn::LoadU(d, p + i); }), i);
    return i;
}

template <class Kernel>
HWY_INLINE void run_part(double *HWY_RESTRICT O, size_t i, size_t r, const Kernel &kernel) {
    const D d;
    hn::StoreN(kernel([&](const double *p) HWY_ATTR { return hn::LoadN(d, p + i, r); }), d, O + i,
               r);
}

template <class Kernel>
HWY_INLINE void run(double *HWY_RESTRICT O, size_t n, bool stream, const Kernel &kernel) {
    const D d;
    const size_t N = hn::Lanes(d);
    const std::uintptr_t addr = reinterpret_cast<std::uintptr_t>(O);
    size_t i = 0;
    if (stream && addr % sizeof(double) == 0) {
        const size_t past = (addr / sizeof(double)) % N;  // elements past an aligned vector
        if (past != 0) {
            i = std::min(n, N - past);
            run_part(O, 0, i, kernel);
        }
        i = run_whole<true>(O, i, n, kernel);
        hwy::FlushStream();
    } else {
        i = run_whole<false>(O, i, n, kernel);
    }
    if (i < n) run_part(O, i, n - i, kernel);
}

void PixelFracShared(const double *e, const double *const *in, double *O, size_t n,
                     bool stream) {
    const D d;
    const double *U = in[0], *Vv = in[1], *X = in[2], *Y = in[3], *J0 = in[4], *J1 = in[5],
                 *J2 = in[6], *J3 = in[7];
    const V a0 = hn::Set(d, e[0]), b0 = hn::Set(d, e[1]), a1 = hn::Set(d, e[2]),
            b1 = hn::Set(d, e[3]);
    // The unit pair and the inverse depend on the Jacobian alone here: kept
    // from the previous vector while its Jacobian repeats bit for bit.
    const V nan = hn::Set(d, NAN);
    V p0 = nan, p1 = nan, p2 = nan, p3 = nan;  // no Jacobian yet: never the same bits
    V a = nan, b = nan, i00 = nan, i01 = nan, i10 = nan, i11 = nan;
    bool fresh = false;
    run(O, n, stream, [&](const auto &load) HWY_ATTR {
        const V j0 = load(J0), j1 = load(J1), j2 = load(J2), j3 = load(J3);
        if (!fresh || !same_bits(j0, j1, j2, j3, p0, p1, p2, p3)) {
            pair_v(a1, b1, j0, j1, j2, j3, a, b);
            inverse_v(j0, j1, j2, j3, i00, i01, i10, i11);
            p0 = j0, p1 = j1, p2 = j2, p3 = j3;
            fresh = true;
        }
        return pixel_frac_from(a, b, i00, i01, i10, i11, a0, b0, load(U), load(Vv), load(X),
                               load(Y));
    });
}

void PixelFracEach(const double *const *in, double *O, size_t n, bool stream) {
    // The inverse depends on the Jacobian alone: kept while it repeats.
    const D d;
    const V nan = hn::Set(d, NAN);
    V p0 = nan, p1 = nan, p2 = nan, p3 = nan;
    V i00 = nan, i01 = nan, i10 = nan, i11 = nan;
    bool fresh = false;
    run(O, n, stream, [&](const auto &load) HWY_ATTR {
        const V j0 = load(in[8]), j1 = load(in[9]), j2 = load(in[10]), j3 = load(in[11]);
        if (!fresh || !same_bits(j0, j1, j2, j3, p0, p1, p2, p3)) {
            inverse_v(j0, j1, j2, j3, i00, i01, i10, i11);
            p0 = j0, p1 = j1, p2 = j2, p3 = j3;
            fresh = true;
        }
        V a, b;
        pair_v(load(in[2]), load(in[3]), j0, j1, j2, j3, a, b);
        return pixel_frac_from(a, b, i00, i01, i10, i11, load(in[0]), load(in[1]), load(in[4]),
                               load(in[5]), load(in[6]), load(in[7]));
    });
}

void EnclosedCircle(const double *c, const double *const *in, double *O, size_t n,
                    bool stream) {
    const D d;
    const double uc = c[0], vc = c[1], radius = c[2];
    const double *X = in[0], *Y = in[1], *U = in[2], *Vv = in[3], *J0 = in[4], *J1 = in[5],
                 *J2 = in[6], *J3 = in[7];
    const V nan = hn::Set(d, NAN);
    V p0 = nan, p1 = nan, p2 = nan, p3 = nan;
    V fr = nan, i00 = nan, i01 = nan, i10 = nan, i11 = nan;
    bool fresh = false, have_inverse = false;
    const auto inverse = [&](V &o00, V &o01, V &o10, V &o11) HWY_ATTR {
        if (!have_inverse) inverse_v(p0, p1, p2, p3, i00, i01, i10, i11);
        have_inverse = true;
        o00 = i00, o01 = i01, o10 = i10, o11 = i11;
    };
    run(O, n, stream, [&](const auto &load) HWY_ATTR {
        const V j0 = load(J0), j1 = load(J1), j2 = load(J2), j3 = load(J3);
        if (!fresh || !same_bits(j0, j1, j2, j3, p0, p1, p2, p3)) {
            fr = footprint_radius_v(j0, j1, j2, j3);
            p0 = j0, p1 = j1, p2 = j2, p3 = j3;
            fresh = true;
            have_inverse = false;
        }
        return enclosed_circle_v(load(X), load(Y), load(U), load(Vv), uc, vc, radius, j0, j1, j2,
                                 j3, fr, inverse);
    });
}

void EnclosedStrut(const Strut &k, const double *const *in, double *O, size_t n, bool stream) {
    const D d;
    const double *X = in[0], *Y = in[1], *U = in[2], *Vv = in[3], *J0 = in[4], *J1 = in[5],
                 *J2 = in[6], *J3 = in[7];
    const V nan = hn::Set(d, NAN);
    const V nu1 = hn::Set(d, k.nu1), nv1 = hn::Set(d, k.nv1), nu2 = hn::Set(d, k.nu2),
            nv2 = hn::Set(d, k.nv2);
    V p0 = nan, p1 = nan, p2 = nan, p3 = nan;
    V fr = nan, i00 = nan, i01 = nan, i10 = nan, i11 = nan, a1 = nan, b1 = nan, a2 = nan, b2 = nan;
    bool fresh = false, have_frame = false;
    const auto frame = [&](V &o00, V &o01, V &o10, V &o11, V &oa1, V &ob1, V &oa2,
                           V &ob2) HWY_ATTR {
        if (!have_frame) {
            inverse_v(p0, p1, p2, p3, i00, i01, i10, i11);
            pair_v(nu1, nv1, p0, p1, p2, p3, a1, b1);
            pair_v(nu2, nv2, p0, p1, p2, p3, a2, b2);
        }
        have_frame = true;
        o00 = i00, o01 = i01, o10 = i10, o11 = i11, oa1 = a1, ob1 = b1, oa2 = a2, ob2 = b2;
    };
    run(O, n, stream, [&](const auto &load) HWY_ATTR {
        const V j0 = load(J0), j1 = load(J1), j2 = load(J2), j3 = load(J3);
        if (!fresh || !same_bits(j0, j1, j2, j3, p0, p1, p2, p3)) {
            fr = footprint_radius_v(j0, j1, j2, j3);
            p0 = j0, p1 = j1, p2 = j2, p3 = j3;
            fresh = true;
            have_frame = false;
        }
        return enclosed_strut_v(k, load(X), load(Y), load(U), load(Vv), fr, frame);
    });
}

}  // namespace HWY_NAMESPACE
}  // namespace fenwok_simd
HWY_AFTER_NAMESPACE();

// HWY_ONCE is true only in the last of the passes over this file: what
// follows exists once, not per target.
#define FENWOK_ONCE HWY_ONCE
#else
#define FENWOK_ONCE 1
#endif  // FENWOK_HAVE_HWY

#if FENWOK_ONCE

#include <stdexcept>
#include <string>
#include <utility>

#if FENWOK_HAVE_HWY
namespace fenwok_simd {
// One table per function of the addresses of all its per-target copies;
// HWY_DYNAMIC_DISPATCH calls the copy of the best target that the CPU
// supports (chosen at the first call).
HWY_EXPORT(PixelFracShared);
HWY_EXPORT(PixelFracEach);
HWY_EXPORT(EnclosedCircle);
HWY_EXPORT(EnclosedStrut);
}  // namespace fenwok_simd
#endif

namespace {

#ifdef FENWOK_TARGET_CONTROL
// Test builds only: set by use_simd_target(0) to run the scalar reference loops.
bool reference_only = false;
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

bool use_scalar(const double *const *in, std::size_t k, const double *out, std::size_t n) {
#if FENWOK_HAVE_HWY
#ifdef FENWOK_TARGET_CONTROL
    if (reference_only) return true;
#endif
    for (std::size_t j = 0; j < k; ++j)
        if (overlaps(in[j], out, n)) return true;
    return false;
#else
    (void)in, (void)k, (void)out, (void)n;
    return true;
#endif
}

// The array forms, on arrays of n doubles: the SIMD loops of the best target,
// or the scalar loops where an input overlaps out (or without Highway).

void pixel_frac_shared_run(const double edge[4], const double *const in[8], double *out,
                           std::size_t n, bool stream) {
    if (n == 0) return;
    if (use_scalar(in, 8, out, n)) return pixel_frac_shared_scalar(edge, in, out, n);
#if FENWOK_HAVE_HWY
    HWY_DYNAMIC_DISPATCH(fenwok_simd::PixelFracShared)(edge, in, out, n, stream);
#else
    (void)stream;
#endif
}

void pixel_frac_each_run(const double *const in[12], double *out, std::size_t n, bool stream) {
    if (n == 0) return;
    if (use_scalar(in, 12, out, n)) return pixel_frac_each_scalar(in, out, n);
#if FENWOK_HAVE_HWY
    HWY_DYNAMIC_DISPATCH(fenwok_simd::PixelFracEach)(in, out, n, stream);
#else
    (void)stream;
#endif
}

void enclosed_circle_run(const double disk[3], const double *const in[8], double *out,
                         std::size_t n, bool stream) {
    if (n == 0) return;
    if (use_scalar(in, 8, out, n)) return enclosed_circle_scalar(disk, in, out, n);
#if FENWOK_HAVE_HWY
    HWY_DYNAMIC_DISPATCH(fenwok_simd::EnclosedCircle)(disk, in, out, n, stream);
#else
    (void)stream;
#endif
}

void enclosed_strut_run(const double strut[9], const double *const in[8], double *out,
                        std::size_t n, bool stream) {
    if (n == 0) return;
    if (use_scalar(in, 8, out, n)) return enclosed_strut_scalar(strut, in, out, n);
#if FENWOK_HAVE_HWY
    const double r = strut[0] * 0.5;
    const double u1 = strut[1], v1 = strut[2], nu1 = strut[3], nv1 = strut[4], u2 = strut[5],
                 v2 = strut[6], nu2 = strut[7], nv2 = strut[8];
    const fenwok_simd::Strut k{(u2 + u1) * 0.5,
                               (v2 + v1) * 0.5,
                               r * r,
                               u1, v1, nu1, nv1, u2, v2, nu2, nv2,
                               std::sqrt(nu1 * nu1 + nv1 * nv1),
                               std::sqrt(nu2 * nu2 + nv2 * nv2)};
    HWY_DYNAMIC_DISPATCH(fenwok_simd::EnclosedStrut)(k, in, out, n, stream);
#else
    (void)stream;
#endif
}

// ---------------------------------------------------------------------------
// Polygon grid containment, fast form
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
            offsets = static_cast<std::uint32_t *>(std::malloc((buckets + 1) * sizeof(std::uint32_t)));
            edges = static_cast<std::uint32_t *>(std::malloc((total ? total : 1) * sizeof(std::uint32_t)));
            if (!offsets || !edges) return false;
            std::fill(offsets, offsets + buckets + 1, 0u);
            for (u64 j = 0; j < n_vert; ++j) {
                const double ya = PY[j], yb = PY[(j + 1 == n_vert) ? 0 : j + 1];
                if (!(ya != yb)) continue;
                for (std::size_t b = bucket(std::min(ya, yb)), e = bucket(std::max(ya, yb)); b <= e; ++b)
                    ++offsets[b + 1];
            }
            for (std::size_t b = 0; b < buckets; ++b) offsets[b + 1] += offsets[b];
            // Filled in edge order, so every bucket lists its edges ascending.
            for (u64 j = 0; j < n_vert; ++j) {
                const double ya = PY[j], yb = PY[(j + 1 == n_vert) ? 0 : j + 1];
                if (!(ya != yb)) continue;
                for (std::size_t b = bucket(std::min(ya, yb)), e = bucket(std::max(ya, yb)); b <= e; ++b)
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
    if (reference_only)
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
        for (u64 t = 0, n_edges = indexed ? static_cast<u64>(cand_end - cand) : n_vert;
             t < n_edges; ++t)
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

#ifdef FENWOK_TARGET_CONTROL
// The SIMD targets compiled in and supported by this CPU, best first, then
// ("scalar", 0), the scalar reference loops.
std::vector<std::pair<std::string, std::int64_t>> simd_targets() {
    std::vector<std::pair<std::string, std::int64_t>> targets;
#if FENWOK_HAVE_HWY
    for (const std::int64_t t : hwy::SupportedAndGeneratedTargets())
        targets.emplace_back(hwy::TargetName(t), t);
#endif
    targets.emplace_back("scalar", 0);
    return targets;
}

// Runs the array forms on one target of simd_targets() from now on (0: the
// scalar loops); std::invalid_argument for any other.
void use_simd_target(std::int64_t bits) {
#if FENWOK_HAVE_HWY
    hwy::SetSupportedTargetsForTest(0);  // the CPU's own targets again
    const auto usable = hwy::SupportedAndGeneratedTargets();
    if (bits != 0 && std::find(usable.begin(), usable.end(), bits) == usable.end())
        throw std::invalid_argument("not a target of _targets()");
    hwy::SetSupportedTargetsForTest(bits);
#else
    if (bits != 0) throw std::invalid_argument("not a target of _targets()");
#endif
    reference_only = bits == 0;
}
#endif

}  // namespace

#endif  // FENWOK_ONCE

#if FENWOK_ONCE && !defined(FENWOK_NO_MODULE)  // a C++ harness may include this file for the kernels alone

#include <pybind11/pybind11.h>

namespace py = pybind11;

// ---------------------------------------------------------------------------
// Argument conversion

// An edge value of the shared-edge pixel_frac overload. pybind11's double
// caster takes a Python int even without conversion, which would let fourteen
// ints reach the shared-edge overload and read four addresses as edge values.
// This caster accepts only floats (and float subclasses) in the no-conversion
// pass, so fourteen ints reach the per-pixel-edge overload; in the conversion
// pass it is pybind11's double caster, annotation included.
namespace {
struct edge_value {
    double value;
    operator double() const { return value; }
};

}  // namespace

namespace pybind11::detail {
template <>
struct type_caster<edge_value> {
    using double_caster = type_caster<double>;

public:
    PYBIND11_TYPE_CASTER(edge_value, double_caster::name);

    bool load(handle src, bool convert) {
        if (!src || (!convert && !PyFloat_Check(src.ptr()))) return false;
        double_caster inner;
        if (!inner.load(src, convert)) return false;
        value.value = static_cast<double>(inner);
        return true;
    }

    static handle cast(edge_value src, return_value_policy policy, handle parent) {
        return double_caster::cast(src.value, policy, parent);
    }
};
}  // namespace pybind11::detail

// ---------------------------------------------------------------------------
// The bound functions: addresses and counts from Python, passed on to the
// array forms as they come.

namespace {

// Reinterpret an address passed from Python as an array of T.
template <typename T>
T *at(u64 address) {
    return reinterpret_cast<T *>(static_cast<std::uintptr_t>(address));
}

void pixel_frac_shared(edge_value u0, edge_value v0, edge_value nu, edge_value nv, u64 u, u64 v,
                       u64 x, u64 y, u64 dudx, u64 dudy, u64 dvdx, u64 dvdy, u64 out, u64 n) {
    const double edge[4] = {u0, v0, nu, nv};
    const double *const in[8] = {at<double>(u),    at<double>(v),    at<double>(x),
                                 at<double>(y),    at<double>(dudx), at<double>(dudy),
                                 at<double>(dvdx), at<double>(dvdy)};
    pixel_frac_shared_run(edge, in, at<double>(out), n, n >= kStreamMin);
}

void pixel_frac_each(u64 u0, u64 v0, u64 nu, u64 nv, u64 u, u64 v, u64 x, u64 y, u64 dudx,
                     u64 dudy, u64 dvdx, u64 dvdy, u64 out, u64 n) {
    const double *const in[12] = {at<double>(u0),   at<double>(v0),   at<double>(nu),
                                  at<double>(nv),   at<double>(u),    at<double>(v),
                                  at<double>(x),    at<double>(y),    at<double>(dudx),
                                  at<double>(dudy), at<double>(dvdx), at<double>(dvdy)};
    pixel_frac_each_run(in, at<double>(out), n, n >= kStreamMin);
}

void enclosed_circle(u64 x, u64 y, u64 u, u64 v, double uc, double vc, double radius, u64 dudx,
                     u64 dudy, u64 dvdx, u64 dvdy, u64 out, u64 n) {
    const double disk[3] = {uc, vc, radius};
    const double *const in[8] = {at<double>(x),    at<double>(y),    at<double>(u),
                                 at<double>(v),    at<double>(dudx), at<double>(dudy),
                                 at<double>(dvdx), at<double>(dvdy)};
    enclosed_circle_run(disk, in, at<double>(out), n, n >= kStreamMin);
}

void enclosed_strut(u64 x, u64 y, u64 u, u64 v, double diameter, double u1, double v1,
                    double nu1, double nv1, double u2, double v2, double nu2, double nv2,
                    u64 dudx, u64 dudy, u64 dvdx, u64 dvdy, u64 out, u64 n) {
    const double strut[9] = {diameter, u1, v1, nu1, nv1, u2, v2, nu2, nv2};
    const double *const in[8] = {at<double>(x),    at<double>(y),    at<double>(u),
                                 at<double>(v),    at<double>(dudx), at<double>(dudy),
                                 at<double>(dvdx), at<double>(dvdy)};
    enclosed_strut_run(strut, in, at<double>(out), n, n >= kStreamMin);
}

// How far the rows got is not reported: pybind11 turns a std::bad_alloc into
// MemoryError.
void poly_grid_contains(u64 poly_x, u64 poly_y, u64 n_vert, u64 grid_x, u64 grid_y, u64 out,
                        u64 nx, u64 ny) {
    std::size_t rows_done = 0;
    poly_grid_contains_run(at<double>(poly_x), at<double>(poly_y), n_vert, at<double>(grid_x), nx,
                           at<double>(grid_y), ny, at<unsigned char>(out), &rows_done);
}

}  // namespace

// ---------------------------------------------------------------------------
// Module definition: version gate, multi-phase initialisation with pybind11's
// module cache, no docstring. The order of registration is the order in which
// pixel_frac's overloads are tried and listed.

PYBIND11_MODULE(_fenwok, m, py::multiple_interpreters::not_supported()) {
    m.def("poly_grid_contains", &poly_grid_contains);
    m.def("pixel_frac", &pixel_frac_shared);
    m.def("pixel_frac", &pixel_frac_each);
    m.def("enclosed_circle", &enclosed_circle);
    m.def("enclosed_strut", &enclosed_strut);
#ifdef FENWOK_TARGET_CONTROL
    // Test builds only (CMake option FENWOK_TARGET_CONTROL): the SIMD targets
    // compiled in and supported by this CPU, and a switch to run one of them
    // (0: the scalar reference loops). Never part of the shipped module.
    m.def("_targets", [] {
        py::list targets;
        for (const auto &t : simd_targets()) targets.append(py::make_tuple(t.first, t.second));
        return targets;
    });
    m.def("_use_target", [](std::int64_t bits) {
        try {
            use_simd_target(bits);
        } catch (const std::invalid_argument &e) {
            throw py::value_error(e.what());
        }
    });
#endif
}

#endif  // FENWOK_NO_MODULE
