// Half-plane coverage (halfplane.h): the kernel pixel_frac_1, the test for
// pixels clear of the edge with its derivation, and the scalar loops and
// array forms. Both kernels are written once over a vector type in
// halfplane_kernel.h; the SIMD loops are in halfplane-inl.h.
//
// Map:
//   pixel_frac_1                         the kernel, in closed form (its geometry here)
//   clear_of_edge_1                      the division-free test, derived
//   pixel_frac_shared_*, pixel_frac_each_*   the scalar loops and the array forms

#include "kernels/halfplane.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstddef>

#include "kernels/halfplane_scalar.h"
#include "kernels/halfplane_simd.h"

namespace fenwok {

// The kernel is halfplane_kernel.h over double (halfplane_scalar.h); its
// geometry, step by step:
//
// World offset of the line point from the pixel centre, (du, dv). The
// orientation pair carried into the pixel frame: (a, b) = J^T (nu, -nv)
// with the second component negated back, so that the covered side reads
// a*(s - s0) - b*(t - t0) > 0 in pixel coordinates, made a unit pair (a
// pair that left the normal range first repaired, rare_pair_v). The line
// offset in the pixel frame, J^-1 (du, dv), each element of the inverse
// formed as its own quotient by det, and rounded to the resolution of the
// pixel-frame coordinates: s0 = (s0 + x) - x. Folded into a >= 0, b >= 0 by
// reflecting s and t, each reflection swapping the covered side; a steep
// edge (a > b) runs more along t and covers the side of larger p, the
// complement of the raw fraction; a flat one exchanges s and t. In p from 0
// to 1 the edge crosses q = 0 at E = ((-1/2 - D) Q / P + C) + 1/2 and
// q = 1 at F = ((1/2 - D) Q / P + C) + 1/2, and the raw fraction is
//   E > 1:        1
//   F >= 1:       the square less the corner triangle beyond p = 1,
//                 1 - ((P/2)/Q)(1 - E)^2 (empty at E = 1)
//   E > 0:        the trapezoid (F + E)/2
//   F > 0:        the corner triangle below p = F, F ((P/2)/Q) F
//   else:         0,
// clamped to [0, 1] (a line point far along its edge, or a near-singular
// Jacobian, makes C huge, and the formulas round to values outside it).
double pixel_frac_1(double u0, double v0, double nu, double nv, double u, double v, double x,
                    double y, double dudx, double dudy, double dvdx, double dvdy) {
    return halfplane_scalar::pixel_frac_v(u0, v0, nu, nv, u, v, x, y, dudx, dudy, dvdx, dvdy);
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
    double f;
    const bool clear = halfplane_scalar::clear_of_edge_v<false>(u0, v0, nu, nv, u, v, x, y, dudx,
                                                                dudy, dvdx, dvdy, 0.0, f);
    if (clear) frac = f;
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
