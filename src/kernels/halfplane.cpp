// Half-plane coverage (halfplane.h): the kernel pixel_frac_1, the test for
// pixels clear of the edge with its derivation, and the scalar loops and
// array forms. The vector forms and the SIMD loops are in halfplane_simd.cpp.
//
// Map:
//   pixel_frac_1                         the kernel, in closed form
//   clear_of_edge_1                      the division-free test, derived
//   pixel_frac_shared_*, pixel_frac_each_*   the scalar loops and the array forms

#include "kernels/halfplane.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstddef>

#include "kernels/halfplane_simd.h"

namespace fenwok {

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
// (The constants kClearMargin, kClearX, kClearRange, kClearDet and kClearLow
// are in halfplane.h, for the vector form and the fuzzer.)

// True, and frac set to pixel_frac_1's result, where the test holds.
bool clear_of_edge_1(double u0, double v0, double nu, double nv, double u, double v, double x,
                     double y, double dudx, double dudy, double dvdx, double dvdy, double &frac) {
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
// Array forms. The scalar loops are the reference path: each walks i = 0 ..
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

void pixel_frac_shared_run(const double edge[4], const double *const in[8], double *out,
                           std::size_t n, bool stream) {
    if (n == 0) return;
    if (use_scalar(in, 8, out, n)) return pixel_frac_shared_scalar(edge, in, out, n);
#if FENWOK_HAVE_HWY
    simd::pixel_frac_shared(edge, in, out, n, stream);
#else
    (void)stream;
#endif
}

void pixel_frac_each_run(const double *const in[12], double *out, std::size_t n, bool stream) {
    if (n == 0) return;
    if (use_scalar(in, 12, out, n)) return pixel_frac_each_scalar(in, out, n);
#if FENWOK_HAVE_HWY
    simd::pixel_frac_each(in, out, n, stream);
#else
    (void)stream;
#endif
}

}  // namespace fenwok
