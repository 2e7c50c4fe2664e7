// Where boundaries cross: a rim and a segment, two rims; and the side of a
// half-plane a point lies on, exactly.
//
// The sweeps split their strips at these heights so that no two pieces
// cross inside a strip. The heights need not be exact: a strip split a
// little off a crossing leaves the two pieces out of order over a height of
// that error, within as little of each other, which changes an area by its
// square. What matters is that no crossing is missed, so each is solved in
// closed form (a quadratic, a quartic), never found by sampling.
#pragma once

#include <algorithm>
#include <cmath>
#include <complex>
#include <vector>

#include "kernels/shapes/conic.h"

namespace fenwok {

// The sign of nu (u - u0) + nv (v - v0), h = {u0, v0, nu, nv}, exactly: the
// differences are exact as double-double pairs, their four products exact
// as pairs, and the eight terms are summed as an expansion.
inline int plane_side(const double h[4], double u, double v) {
    const int ex = std::ilogb(std::max(std::fabs(h[2]), std::fabs(h[3])));
    const double nu = std::ldexp(h[2], -ex), nv = std::ldexp(h[3], -ex);
    const DD du = two_sum(u, -h[0]), dv = two_sum(v, -h[1]);
    const DD terms[4] = {two_prod(nu, du.hi), two_prod(nu, du.lo), two_prod(nv, dv.hi),
                         two_prod(nv, dv.lo)};
    double e[8];
    std::size_t n = 0;
    for (const DD &t : terms)
        for (double x : {t.lo, t.hi}) {
            double q = x;
            std::size_t m = 0;
            for (std::size_t k = 0; k < n; ++k) {
                const DD s = two_sum(q, e[k]);
                q = s.hi;
                if (s.lo != 0.0) e[m++] = s.lo;
            }
            if (q != 0.0) e[m++] = q;
            n = m;
        }
    return n == 0 ? 0 : (e[n - 1] > 0.0 ? 1 : -1);
}

// Heights Y in [ylo, yhi] at which the segment x(Y) = xlo + (Y - ylo) slope
// crosses the rim: |F0 + F1 tau|^2 = rho^2 with tau = Y - ylo, F0 the rim's
// frame image of the segment's lower end and F1 that of its direction, both
// formed in double-double before the quadratic is solved in double.
inline void segment_crossings(const Conic &c, DD xlo, DD ylo, DD yhi, DD slope,
                              std::vector<double> &ys) {
    DD F0[2], F1[2];
    for (int r = 0; r < 2; ++r) {
        F0[r] = c.E[r] + c.A[r][0] * xlo + c.A[r][1] * ylo;
        F1[r] = c.A[r][0] * slope + c.A[r][1];
    }
    const double a = (sq(F1[0]) + sq(F1[1])).hi;
    const double b = (F0[0] * F1[0] + F0[1] * F1[1]).hi;
    const double k = ((sq(F0[0]) + sq(F0[1])) - dd(c.rho2)).hi;
    if (!(a > 0.0)) return;
    const double disc = b * b - a * k;
    if (!(disc >= 0.0)) return;
    const double r = std::sqrt(disc);
    const double q = b >= 0.0 ? -(b + r) : r - b;  // |q| >= |b|
    const double h = (yhi - ylo).hi;
    for (double tau : {q / a, q != 0.0 ? k / q : 0.0})
        if (tau >= 0.0 && tau <= h) ys.push_back((ylo + dd(tau)).hi);
}

// The real roots of c[4] t^4 + ... + c[0] (c[4] the largest coefficient in
// magnitude, so that no root runs off to infinity), by the simultaneous
// Weierstrass iteration on all four, then a few Newton steps on the real
// ones. Roots of a pair that rounding keeps just off the real axis (a
// tangency) are taken as real: a spurious split costs nothing. steady: a
// Newton step that would move a root by more than 1e-3 (1 + |t|) ends its
// steps, the root kept: at a double root the derivative vanishes with the
// polynomial, and a step of their rounding errors threw a tangency of two
// circles 10^15 away (to the far side of the rim) where their equation is
// not exactly of degree 2 (a circle given as an ellipse). Without it (the
// affine grid's and the derivatives' calls) the steps are as they were.
inline int quartic_real_roots(const double c[5], double roots[4], bool steady = false) {
    using C = std::complex<double>;
    double a[4];
    for (int k = 0; k < 4; ++k) a[k] = c[k] / c[4];
    double bound = 1.0;
    for (double x : a) bound = std::max(bound, 1.0 + std::fabs(x));
    const auto p = [&](C z) { return (((z + a[3]) * z + a[2]) * z + a[1]) * z + a[0]; };
    C z[4];
    const C seed(0.4, 0.9);
    z[0] = seed * bound;
    for (int k = 1; k < 4; ++k) z[k] = z[k - 1] * seed;
    for (int it = 0; it < 500; ++it) {
        double change = 0.0;
        for (int i = 0; i < 4; ++i) {
            C den(1.0, 0.0);
            for (int j = 0; j < 4; ++j)
                if (j != i) den *= z[i] - z[j];
            if (den == C(0.0, 0.0)) den = C(1e-300, 0.0);
            const C step = p(z[i]) / den;
            z[i] -= step;
            change = std::max(change, std::abs(step));
        }
        if (change <= 1e-15 * bound) break;
    }
    int n = 0;
    for (const C &r : z) {
        if (!(std::fabs(r.imag()) <= 1e-6 * (1.0 + std::abs(r)))) continue;
        double t = r.real();
        for (int it = 0; it < 3; ++it) {
            const double f = (((t + a[3]) * t + a[2]) * t + a[1]) * t + a[0];
            const double d = ((4.0 * t + 3.0 * a[3]) * t + 2.0 * a[2]) * t + a[1];
            if (!(d != 0.0)) break;
            const double nt = t - f / d;
            if (!std::isfinite(nt) || (steady && std::fabs(nt - t) > 1e-3 * (1.0 + std::fabs(t))))
                break;
            t = nt;
        }
        roots[n++] = t;
    }
    return n;
}

// Where two rims cross. Rim a is P = Pa + rho_a A_a^-1 e with
// e = (cos phi, sin phi); in rim b's frame that is m + M e, and the
// crossings solve |m + M e|^2 = rho_b^2: e^T S e + 2 b . e + k = 0 with
// S = M^T M, b = M^T m, k = |m|^2 - rho_b^2, a trigonometric polynomial of
// degree 2. With t = tan(psi / 2) for phi = phi0 + psi it is a quartic in t;
// phi0 is the one of 16 turns at which the polynomial at psi = pi (the
// quartic's leading coefficient) is largest: it has at most four zeros, so
// that value is a fair part of the polynomial's size.
// The angles of rim a's unit circle at which it crosses rim b (at most
// four), and what carries them to heights: rim a's centre and A_a^-1.
struct RimAngles {
    int n = 0;
    double phi[4] = {0.0, 0.0, 0.0, 0.0};
    DD pa1;
    double inv[2][2] = {{0.0, 0.0}, {0.0, 0.0}};
};

inline RimAngles rim_crossing_angles(const Conic &ra, const Conic &rb, bool steady = false) {
    RimAngles out;
    // Rim a's centre in the pixel frame: A_a Pa = -E_a, in double-double.
    const DD dt = ra.det;
    const DD pa0 = (-(ra.A[1][1] * ra.E[0]) + ra.A[0][1] * ra.E[1]) / dt;
    const DD pa1 = (ra.A[1][0] * ra.E[0] - ra.A[0][0] * ra.E[1]) / dt;
    DD mm[2];
    for (int r = 0; r < 2; ++r) mm[r] = rb.E[r] + rb.A[r][0] * pa0 + rb.A[r][1] * pa1;
    const double d = dt.hi;
    const double (&inv)[2][2] = out.inv;
    out.inv[0][0] = ra.Ad[1][1] / d, out.inv[0][1] = -ra.Ad[0][1] / d;
    out.inv[1][0] = -ra.Ad[1][0] / d, out.inv[1][1] = ra.Ad[0][0] / d;
    out.pa1 = pa1;
    double M[2][2];
    for (int r = 0; r < 2; ++r)
        for (int q = 0; q < 2; ++q)
            M[r][q] = ra.rho * (rb.Ad[r][0] * inv[0][q] + rb.Ad[r][1] * inv[1][q]);
    const double m[2] = {mm[0].hi, mm[1].hi};
    const double k = ((sq(mm[0]) + sq(mm[1])) - dd(rb.rho2)).hi;
    const double S00 = M[0][0] * M[0][0] + M[1][0] * M[1][0];
    const double S01 = M[0][0] * M[0][1] + M[1][0] * M[1][1];
    const double S11 = M[0][1] * M[0][1] + M[1][1] * M[1][1];
    const double b0 = M[0][0] * m[0] + M[1][0] * m[1], b1 = M[0][1] * m[0] + M[1][1] * m[1];
    const auto F = [&](double phi) {
        const double cs = std::cos(phi), sn = std::sin(phi);
        return S00 * cs * cs + 2.0 * S01 * cs * sn + S11 * sn * sn + 2.0 * (b0 * cs + b1 * sn) + k;
    };
    const double kStep = 0.39269908169872414, kPi = 3.141592653589793;  // a sixteenth turn
    int best = 0;
    for (int q = 1; q < 16; ++q)
        if (std::fabs(F(kStep * q + kPi)) > std::fabs(F(kStep * best + kPi))) best = q;
    const double phi0 = kStep * best, c0 = std::cos(phi0), s0 = std::sin(phi0);
    // S and b in the turned frame e = R(phi0) e'.
    const double p = S00 * c0 * c0 + 2.0 * S01 * c0 * s0 + S11 * s0 * s0;
    const double r = S00 * s0 * s0 - 2.0 * S01 * c0 * s0 + S11 * c0 * c0;
    const double q = (S11 - S00) * c0 * s0 + S01 * (c0 * c0 - s0 * s0);
    const double ba = b0 * c0 + b1 * s0, bb = -b0 * s0 + b1 * c0;
    const double coef[5] = {p + 2.0 * ba + k, 4.0 * (q + bb), -2.0 * p + 4.0 * r + 2.0 * k,
                            4.0 * (bb - q), p - 2.0 * ba + k};
    double scale = 0.0;
    for (double x : coef) scale = std::max(scale, std::fabs(x));
    if (!(scale > 0.0) || !std::isfinite(scale) || coef[4] == 0.0) return out;  // the same rim
    double t[4];
    out.n = quartic_real_roots(coef, t, steady);
    for (int j = 0; j < out.n; ++j) out.phi[j] = phi0 + 2.0 * std::atan(t[j]);
    return out;
}

// Whether two rims' crossings are better found on b's unit circle than on
// a's. In b's unit frame, a's unit circle is m + M e, M = (rho_a / rho_b)
// A'_b A'_a^-1, and the crossings solve e^T S e + 2 m^T M e + |m|^2 = 1,
// S = M^T M, whose terms are rounded to u |S| = u s1^2 (s1 >= s2, M's
// singular values). Where M is round (s1 = s2: two disks), e^T S e is a
// constant and costs nothing. Where it is long, a is far longer than b
// across b's frame: the crossings lie where a's long side passes through
// b, at angles within 1/s1 of a's minor vertices, pairs of them within
// 1/s1 of each other, and there the S term turns by s1 per radian: its
// rounding moves them by u s1 radians, u s1^2 of b's size along a, and with
// s1 beyond 2^26 (an ellipse 2^26 times longer than thick across a disk) by
// more than the pair's distance, so that a pair in one row is missed. On
// b's circle the map is M^-1, of singular values 1 / s2 and 1 / s1. So b is
// taken where M is long, s1^2 - s2^2 > 2^20 (the rounding on a's circle
// then below 2^-32 of b's size), and b's own map the shorter, 1 / s2 < s1
// (s1 s2 = |det M| > 1: a's area above b's). Round or not, a rim far larger
// than the other (|det M| = s1 s2 above 2^8) is no place to look either:
// the crossings lie within 2 / s1 radians of each other on its circle, a
// near-double root of the quartic whose rounding moves them by sqrt(u) of
// that, 2^-26 s1 of b's size along a (a disk of radius 3e6 pixels across
// one of 1.3 lost 4e-4 of a pixel); on b's circle they are apart. Elsewhere
// a is, as before.
inline bool crossings_on_second(const Conic &a, const Conic &b) {
    const double d = a.Ad[0][0] * a.Ad[1][1] - a.Ad[0][1] * a.Ad[1][0];
    const double k = a.rho / (b.rho * d);
    const double ia[2][2] = {{a.Ad[1][1], -a.Ad[0][1]}, {-a.Ad[1][0], a.Ad[0][0]}};
    double M[2][2];
    for (int r = 0; r < 2; ++r)
        for (int q = 0; q < 2; ++q) M[r][q] = k * (b.Ad[r][0] * ia[0][q] + b.Ad[r][1] * ia[1][q]);
    const double area = std::fabs(M[0][0] * M[1][1] - M[0][1] * M[1][0]);  // s1 s2
    if (area > 0x1p8) return true;
    const double S00 = M[0][0] * M[0][0] + M[1][0] * M[1][0];
    const double S01 = M[0][0] * M[0][1] + M[1][0] * M[1][1];
    const double S11 = M[0][1] * M[0][1] + M[1][1] * M[1][1];
    if (!(std::hypot(S00 - S11, 2.0 * S01) > 0x1p20)) return false;  // s1^2 - s2^2
    return area > 1.0;
}

// The heights at which two rims cross, found on the unit circle of the one
// that crossings_on_second picks (steady: quartic_real_roots').
inline void rim_crossings(const Conic &ra, const Conic &rb, std::vector<double> &ys,
                          bool steady = false) {
    const bool swap = crossings_on_second(ra, rb);
    const Conic &a = swap ? rb : ra, &b = swap ? ra : rb;
    const RimAngles c = rim_crossing_angles(a, b, steady);
    for (int j = 0; j < c.n; ++j) {
        const double e0 = std::cos(c.phi[j]), e1 = std::sin(c.phi[j]);
        // P = Pa + rho_a A_a^-1 e: its height.
        ys.push_back(c.pa1.hi + a.rho * (c.inv[1][0] * e0 + c.inv[1][1] * e1));
    }
}

}  // namespace fenwok
