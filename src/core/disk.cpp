// Exact disk and ellipse coverage of parallelogram pixels (disk.h).
//
// Map:
//   constants, Circle, Call          shared by every instruction set
//   dd_sincos                        the ellipse's rotation to ~1e-31
//   prepare_disk, prepare_ellipse    a call's constants
//   disk_scalar                      the scalar reference: disk_kernel.h over
//                                    double, the single-pixel form frac_1,
//                                    the out-of-range fallback, the loop
//   HWY_NAMESPACE                    the SIMD loops, disk_kernel.h over
//                                    Highway vectors
//   disk_frac_run, ellipse_frac_run  dispatch
//
// How a call goes. Most pixels are sorted by a cheap test (sort_px in
// disk_kernel.h): wholly inside (1) or wholly outside (0), from the
// centre's distance and the pixel's circumradius, with a margin far larger
// than any rounding. The others, near the rim, get the exact computation of
// disk_kernel.h. The SIMD loop sorts a vector at a time, writes its 1s and
// 0s and copies the pixels near the rim into a small buffer, so that the
// exact computation runs on full vectors; their results are written into
// their places when the buffer is full and at the end.
//
// An ellipse is a disk seen through an affine map: L = diag(q, 1) R(-t),
// t the direction of the major axis and q = minor/major, carries it onto
// the disk of radius `minor`, and every pixel onto another parallelogram
// (centre L o, Jacobian L J) with the same area ratio. The mapped centre
// offset is formed in double-double (rotation to ~1e-31, q applied as an
// exact multiplication and division), since at 1e7 pixels an error of one
// ulp in it moves the rim by 1e-9 of a pixel; the mapped Jacobian needs
// only a few roundings, which are an equally small change of the pixel's
// own shape.
//
// Units. Before the exact computation, lengths are multiplied by a power of
// 4 that brings the disk's radius (the ellipse's minor semi-axis) into
// [1, 4): exact, and it keeps every intermediate of disk_kernel.h in the
// normal range for pixels from 2^-150 to 2^150 of the radius. Pixels beyond
// that, non-finite ones, and every pixel of a call whose radius lies
// outside [2^-960, 2^960] (whose scale factor would not be a double) take
// the fallback, which rescales by the larger of the two sizes and then
// either runs the same computation or, where the two sizes differ by more
// than 2^150, the limit: the half-plane of the rim's tangent (its curvature
// then moves the rim by less than 2^-150 of the pixel) or the disk's share
// of the pixel for a disk too small to matter at the pixel's scale.
//
// Accuracy. In the chord regime every coordinate of the polygon is a side
// parameter in [-1/2, 1/2], each the rounded root of a quadratic whose
// coefficients carry a few roundings relative to the pixel's own scale
// (G, g and det from exact products); the polygon then errs by some 10 units
// of 2^-53 of the pixel, and each segment by a few relative roundings of a
// segment at most the pixel's size. In the fan regime the terms are at most
// R (R + diameter) <= 3 |det J| (R <= h_min) with errors of a few roundings
// of each. Against 50-digit arithmetic the tests measure at most 4e-16 of a
// pixel's area for disks, nearly singular pixels included. A segment's
// chord comes from world offsets of the pixel's size, so where the pixel is
// much thinner than long and the disk no wider than the pixel is long (an
// ellipse of axis ratio 1e4 thinner than a pixel maps onto exactly that),
// the error grows with that ratio: 2.5e-14 measured at 1e4.

#ifndef FENWOK_DISK_SCALAR_SECTION
#define FENWOK_DISK_SCALAR_SECTION

#include "core/disk.h"
#include "kernels/targets.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <initializer_list>

namespace fenwok_core {
namespace disk_detail {

// tools/disk_coefficients.py prints these.
// Segment: G(u) = (asin(s) - s sqrt(1 - s^2)) / s^3, u = s^2 in [0, 1/4];
// degree 12, largest relative error 1.95e-16.
constexpr int kSegmentTerms = 13;
constexpr double kSegment[kSegmentTerms] = {
    0.6666666666666667,   0.19999999999996762, 0.10714285715008443,  0.06944444381243556,
    0.04971593770777089,  0.03785980896026,    0.030091284745622317, 0.02449378375582003,
    0.02183131088045703,  0.0116029226819415,  0.03617288663735624,  -0.030577907902097343,
    0.059548534083841635,
};
// atan: P(w) = (atan(t) - t) / t^3, w = t^2 in [0, tan(pi/8)^2]; degree 10,
// largest relative error 2.21e-16.
constexpr int kAtanTerms = 11;
constexpr double kAtan[kAtanTerms] = {
    -0.3333333333333333,  0.1999999999999552,  -0.14285714284666542, 0.11111111015256361,
    -0.09090904578123903, 0.07692183190826087, -0.06664511447381948, 0.0585814891280221,
    -0.0508544973794026,  0.03923165829558719, -0.01917688711906226,
};
// pi, pi/2, pi/4 as two doubles each.
constexpr double kPi = 3.141592653589793, kPiLo = 1.2246467991473532e-16;
constexpr double kPi2 = 1.5707963267948966, kPi2Lo = 6.123233995736766e-17;
constexpr double kPi4 = 0.7853981633974483, kPi4Lo = 3.061616997868383e-17;

// Per-call constants of the circle in the scaled units (disk_kernel.h).
struct Circle {
    double r2h, r2l;  // R^2 = r2h + r2l exactly
    double kappa, inv_r, pi_r2;
};

// A call, prepared once.
struct Call {
    bool ellipse = false;
    bool empty = false;    // radius 0, or a semi-axis 0: every pixel gets 0
    bool extreme = false;  // every pixel near the rim takes the fallback
    // Sorting, in the caller's units: the disk radius (the ellipse's minor
    // semi-axis), its margin, and the map's rotation to the major axis and
    // ratio q = minor/major, rounded (plain doubles: the sort has margins).
    double uc = 0, vc = 0, R = 0, margin = 0;
    double ch = 1, sh = 0, q = 1;
    // The exact computation: lengths times s (a power of 4, R s in [1, 4)),
    // the centre scaled, the rotation's low parts and the exact ratio
    // minor/major (both times one power of 2, minor in [1, 2)).
    double s = 1, ucs = 0, vcs = 0;
    double cl = 0, sl = 0, minor = 1, major = 1;
    Circle circle{};
};

// ---------------------------------------------------------------------------
// Double-double arithmetic for the ellipse's rotation (once per call)

struct DD {
    double hi, lo;
};

inline DD dd_two_sum(double a, double b) {
    const double s = a + b, bb = s - a;
    return {s, (a - (s - bb)) + (b - bb)};
}

inline DD dd_two_prod(double a, double b) {
    // Dekker's product: exact for these values (far from overflow and
    // underflow), and no call of a software fma on targets without one.
    const double p = a * b;
    const double t = 134217729.0 * a, ah = t - (t - a), al = a - ah;
    const double w = 134217729.0 * b, bh = w - (w - b), bl = b - bh;
    return {p, (((ah * bh - p) + ah * bl) + al * bh) + al * bl};
}

inline DD dd_add(DD x, DD y) {
    const DD s = dd_two_sum(x.hi, y.hi);
    return dd_two_sum(s.hi, s.lo + (x.lo + y.lo));
}

inline DD dd_mul(DD x, DD y) {
    const DD p = dd_two_prod(x.hi, y.hi);
    return dd_two_sum(p.hi, p.lo + (x.hi * y.lo + x.lo * y.hi));
}

inline DD dd_div(DD x, double d) {
    const double qh = x.hi / d;
    const DD t = dd_two_prod(qh, d);
    const double rem = ((x.hi - t.hi) - t.lo) + x.lo;
    return dd_two_sum(qh, rem / d);
}

// The 1216 first bits of 2/pi, 32 a word, most significant first
// (tools/disk_coefficients.py).
constexpr int kTwoOverPiWords = 38;
constexpr std::uint32_t kTwoOverPi[kTwoOverPiWords] = {
    0xA2F9836E, 0x4E441529, 0xFC2757D1, 0xF534DDC0, 0xDB629599, 0x3C439041, 0xFE5163AB, 0xDEBBC561,
    0xB7246E3A, 0x424DD2E0, 0x06492EEA, 0x09D1921C, 0xFE1DEB1C, 0xB129A73E, 0xE88235F5, 0x2EBB4484,
    0xE99C7026, 0xB45F7E41, 0x3991D639, 0x835339F4, 0x9C845F8B, 0xBDF9283B, 0x1FF897FF, 0xDE05980F,
    0xEF2F118B, 0x5A0A6D1F, 0x6D367ECF, 0x27CB09B7, 0x4F463F66, 0x9E5FEA2D, 0x7527BAC7, 0xEBE5F17B,
    0x3D0739F7, 0x8A5292EA, 0x6BFB5FB1, 0x1F8D5D08, 0x56033046, 0xFC7B6BAB,
};

// 32 bits of F = floor(2/pi 2^1216) whose lowest is bit `pos` (bits outside
// [0, 1216) are 0). Counted from the top of F the window starts at bit
// T = 1184 - pos: bit o = T mod 32 of word floor(T / 32) and on.
inline std::uint32_t two_over_pi_bits(int pos) {
    const auto word = [](int w) -> std::uint64_t {
        return w >= 0 && w < kTwoOverPiWords ? kTwoOverPi[w] : 0u;
    };
    const int T = 32 * kTwoOverPiWords - 32 - pos;
    const int w = T >= 0 ? T / 32 : -((31 - T) / 32);
    const int o = T - 32 * w;
    const std::uint64_t both = (word(w) << 32) | word(w + 1);
    return static_cast<std::uint32_t>(both >> (32 - o));
}

// x = n pi/2 + r for |x| > pi/4, with n mod 4 and r in [-pi/4, pi/4] to
// about 2^-115 (Payne and Hanek). x = m 2^e with m < 2^53 an integer, so
// x 2/pi = m F 2^(e - 1216) up to m 2^(e - 1216), the error of F. Bits of
// m F worth 4 or more are multiples of 4 and change neither n mod 4 nor r;
// those worth less than 2^-137 are below what r needs. So only the 192 bits
// of F from bit 1216 - e + 2 down are multiplied, exactly, in 32-bit limbs.
inline DD reduce_pi2(double x, int &quadrant) {
    int ex;
    const double fr = std::frexp(x, &ex);  // x = fr 2^ex, fr in [0.5, 1)
    const std::uint64_t m = static_cast<std::uint64_t>(std::ldexp(fr, 53));  // x = m 2^(ex - 53)
    const int e = ex - 53;
    const int top = 32 * kTwoOverPiWords - e + 2;  // bit `top` of F is worth 4 in m F 2^(e - 1216)
    std::uint32_t w[6];                            // the window, least significant first
    for (int i = 0; i < 6; ++i) w[i] = two_over_pi_bits(top - 192 + 32 * i);
    // p = m * window, 8 limbs.
    std::uint32_t p[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    const std::uint64_t m0 = m & 0xFFFFFFFFu, m1 = m >> 32;
    for (int i = 0; i < 6; ++i) {
        std::uint64_t carry = 0;
        for (int j = 0; j < 2; ++j) {
            const std::uint64_t t = (j ? m1 : m0) * w[i] + p[i + j] + carry;
            p[i + j] = static_cast<std::uint32_t>(t);
            carry = t >> 32;
        }
        for (int j = i + 2; j < 8 && carry; ++j) {
            const std::uint64_t t = std::uint64_t{p[j]} + carry;
            p[j] = static_cast<std::uint32_t>(t);
            carry = t >> 32;
        }
    }
    // The low 192 bits (limbs 0..5) times 2^-190: in [0, 4). The top two bits
    // are n mod 4, the rest the fraction.
    quadrant = static_cast<int>(p[5] >> 30);
    const double c0 = static_cast<double>(p[5] & 0x3FFFFFFFu) * 0x1p-30;
    DD f = dd_two_sum(c0, static_cast<double>(p[4]) * 0x1p-62);
    f = dd_add(f, {static_cast<double>(p[3]) * 0x1p-94, 0.0});
    f = dd_add(f, {static_cast<double>(p[2]) * 0x1p-126, 0.0});
    if (f.hi >= 0.5) {  // to the nearest quadrant: f in [-1/2, 1/2)
        quadrant = (quadrant + 1) & 3;
        f = dd_two_sum(f.hi - 1.0, f.lo);
    }
    return dd_mul(f, {kPi2, kPi2Lo});
}

// cos and sin of x to about 1e-31 absolute: the reduction above, then the
// Taylor series of r, |r| <= pi/4, to the term r^27/27!, in double-double.
inline void dd_sincos(double x, DD &c, DD &s) {
    int quadrant = 0;
    DD r{x, 0.0};
    if (std::fabs(x) > kPi4) {
        r = reduce_pi2(std::fabs(x), quadrant);  // cos(-x) = cos x, sin(-x) = -sin x
        if (x < 0.0) {
            r = {-r.hi, -r.lo};
            quadrant = (4 - quadrant) & 3;
        }
    }
    const DD r2 = dd_mul(r, r);
    DD sn{1.0, 0.0}, cs{1.0, 0.0}, term{1.0, 0.0};
    // term = r^(2j) / (2j)! alternately for cos, term * r / (2j + 1) for sin.
    DD sterm = r;
    sn = r;
    for (int j = 1; j <= 13; ++j) {
        term = dd_div(dd_mul(term, r2), -static_cast<double>((2 * j - 1) * (2 * j)));
        cs = dd_add(cs, term);
        sterm = dd_div(dd_mul(sterm, r2), -static_cast<double>((2 * j) * (2 * j + 1)));
        sn = dd_add(sn, sterm);
    }
    const DD ncs{-cs.hi, -cs.lo}, nsn{-sn.hi, -sn.lo};
    switch (quadrant) {
    case 0:
        c = cs, s = sn;
        break;
    case 1:
        c = nsn, s = cs;
        break;
    case 2:
        c = ncs, s = nsn;
        break;
    default:
        c = sn, s = ncs;
        break;
    }
}

// ---------------------------------------------------------------------------
// A call's constants

// The power of 4 that brings r (> 0) into [1, 4), or 0 where it is not a
// double.
inline double scale_for(double r) {
    int ex;
    std::frexp(r, &ex);                                            // r in [2^(ex-1), 2^ex)
    const int k = (ex - 1) >= 0 ? (ex - 1) / 2 : -((2 - ex) / 2);  // floor((ex - 1) / 2)
    const int e = -2 * k;
    if (e > 1000 || e < -1000) return 0.0;
    return std::ldexp(1.0, e);
}

inline Circle circle_for(double r) {
    Circle c;
    const DD r2 = dd_two_prod(r, r);
    c.r2h = r2.hi;
    c.r2l = r2.lo;
    c.kappa = 0.5 / r;
    c.inv_r = 1.0 / r;
    c.pi_r2 = kPi * r2.hi;
    return c;
}

inline void finish(Call &call) {
    call.margin = call.R * 0x1p-40;
    if (!(call.R > 0.0)) {
        call.empty = true;
        return;
    }
    call.s = scale_for(call.R);
    // 2^-960 .. 2^960: the scaled centre and pixels stay far from the ends
    // of the double range.
    call.extreme = call.s == 0.0 || call.R < 0x1p-960 || call.R > 0x1p960;
    if (call.extreme) call.s = 1.0;
    call.ucs = call.uc * call.s;
    call.vcs = call.vc * call.s;
    call.circle = circle_for(call.R * call.s);
}

inline Call prepare_disk(double uc, double vc, double radius) {
    Call call;
    call.uc = uc;
    call.vc = vc;
    call.R = radius;
    finish(call);
    return call;
}

inline Call prepare_ellipse(double uc, double vc, double a, double b, double angle) {
    Call call;
    call.ellipse = true;
    call.uc = uc;
    call.vc = vc;
    DD c, s;
    dd_sincos(angle, c, s);
    // The major axis: a's direction, or b's (a quarter turn on) when b > a.
    if (b > a) {
        const DD t = c;
        c = {-s.hi, -s.lo};
        s = t;
    }
    call.ch = c.hi, call.cl = c.lo, call.sh = s.hi, call.sl = s.lo;
    const double major = a > b ? a : b, minor = a > b ? b : a;
    call.R = minor;
    call.q = major > 0.0 ? minor / major : 0.0;
    // A needle of axis ratio beyond 2^900 has no area at any scale the
    // doubles of its pixels can resolve: empty.
    if (!(minor >= major * 0x1p-900)) {
        call.R = 0.0;
        finish(call);
        return call;
    }
    // minor and major times one power of 2 that brings minor into [1, 2):
    // x minor / major then neither underflows nor overflows.
    int ex;
    std::frexp(minor, &ex);
    call.minor = std::ldexp(minor, 1 - ex);
    call.major = std::ldexp(major, 1 - ex);
    finish(call);
    return call;
}

}  // namespace disk_detail
}  // namespace fenwok_core

// ---------------------------------------------------------------------------
// The scalar reference: disk_kernel.h over double

namespace fenwok_core {
namespace disk_scalar {
using namespace disk_detail;

using V = double;
using M = bool;
#define FK_INLINE inline
inline V k(double x) { return x; }
inline V vsqrt(V a) { return std::sqrt(a); }
inline V vabs(V a) { return std::fabs(a); }
inline V vneg(V a) { return -a; }
inline V sel(M m, V a, V b) { return m ? a : b; }
inline M mand(M a, M b) { return a && b; }
inline M mor(M a, M b) { return a || b; }
inline M mnot(M a) { return !a; }
inline M mxor(M a, M b) { return a != b; }
inline bool none(M m) { return !m; }
inline bool all(M m) { return m; }
inline V fms(V a, V b, V c) { return std::fma(a, b, -c); }
#define FK_LAMBDA
#include "core/disk_kernel.h"
#undef FK_LAMBDA
#undef FK_INLINE

// The pixel near the rim, from its raw inputs, in range or not.
double rim_fallback(const Call &call, double u, double v, double a, double b, double c, double d);

// The exact computation for a pixel the sort left: in range through
// disk_kernel.h, else the fallback. The SIMD loops do the same lane by lane.
inline double rim_1(const Call &call, double u, double v, double a, double b, double c, double d) {
    const Pixel p =
        call.ellipse ? ellipse_pixel(u, v, a, b, c, d, call) : disk_pixel(u, v, a, b, c, d, call);
    if (!call.extreme && in_range(p, det_of(p))) return rim_frac(p, call.circle);
    return rim_fallback(call, u, v, a, b, c, d);
}

// The single-pixel form: sorted, or computed.
inline double frac_1(const Call &call, double u, double v, double a, double b, double c, double d) {
    if (call.empty) return 0.0;
    V ou, ov, rho, lim_in, lim_out;
    sort_inputs(u, v, a, b, c, d, call, ou, ov, rho);
    sort_limits(rho, call.R, call.margin, lim_in, lim_out);
    M inside, outside;
    sort_px(ou, ov, lim_in, lim_out, inside, outside);
    if (inside) return 1.0;
    if (outside) return 0.0;
    return rim_1(call, u, v, a, b, c, d);
}

// A power of 4, sigma = f1 f2 (each factor a power of 4 and a double),
// with m sigma in [1, 4), for m > 0.
inline void two_factors(double m, double &f1, double &f2) {
    int ex;
    std::frexp(m, &ex);                                             // m in [2^(ex-1), 2^ex)
    const int kk = (ex - 1) >= 0 ? (ex - 1) / 2 : -((2 - ex) / 2);  // floor((ex - 1) / 2)
    const int e = -2 * kk, e1 = 2 * (e / 4);
    f1 = std::ldexp(1.0, e1);
    f2 = std::ldexp(1.0, e - e1);
}

// Multiplies x by the power of 4 f1 f2 (two factors, each a double).
inline double times(double x, double f1, double f2) { return x * f1 * f2; }
inline DD times(DD x, double f1, double f2) { return {x.hi * f1 * f2, x.lo * f1 * f2}; }

double rim_fallback(const Call &call, double u, double v, double a, double b, double c, double d) {
    if (!(std::isfinite(u) && std::isfinite(v) && std::isfinite(a) && std::isfinite(b) &&
          std::isfinite(c) && std::isfinite(d)))
        return 0.0;
    // The offset, exact: two doubles, after a scaling by 1/16 where the
    // difference could overflow.
    double pre = 1.0;
    const double big = std::fmax(std::fmax(std::fabs(u), std::fabs(v)),
                                 std::fmax(std::fabs(call.uc), std::fabs(call.vc)));
    if (big > 0x1p1020) pre = 0.0625;
    const DD ou = dd_two_sum(u * pre, -(call.uc * pre)), ov = dd_two_sum(v * pre, -(call.vc * pre));
    const double R = call.R * pre;
    // Mapped (an ellipse) at this scale; the map only shrinks.
    const Pixel m =
        call.ellipse
            ? map_to_disk(ou.hi, ou.lo, ov.hi, ov.lo, a * pre, b * pre, c * pre, d * pre, call)
            : Pixel{ou.hi, ou.lo, ov.hi, ov.lo, a * pre, b * pre, c * pre, d * pre};
    const double jm = std::fmax(std::fmax(std::fabs(m.a), std::fabs(m.b)),
                                std::fmax(std::fabs(m.c), std::fabs(m.d)));
    // The disk's scale: sigma_R brings R into [1, 4); the pixel's: sigma_J
    // brings jm there. Each quantity is formed at its own scale, so that
    // neither a huge pixel nor a tiny disk underflows the other's squares.
    double r1, r2;
    two_factors(R, r1, r2);
    const Circle cir = circle_for(times(R, r1, r2));
    Pixel at_r{times(m.ouh, r1, r2), times(m.oul, r1, r2), times(m.ovh, r1, r2),
               times(m.ovl, r1, r2), times(m.a, r1, r2),   times(m.b, r1, r2),
               times(m.c, r1, r2),   times(m.d, r1, r2)};
    const bool far =
        !(std::fabs(at_r.ouh) <= 0x1p152 && std::fabs(at_r.ovh) <= 0x1p152);  // |o| > 2^152 R
    if (jm == 0.0) return !far && g_of(at_r, cir) <= 0.0 ? 1.0 : 0.0;  // a point: the centre rule
    double j1, j2;
    two_factors(jm, j1, j2);
    const Pixel at_j{times(m.ouh, j1, j2), times(m.oul, j1, j2), times(m.ovh, j1, j2),
                     times(m.ovl, j1, j2), times(m.a, j1, j2),   times(m.b, j1, j2),
                     times(m.c, j1, j2),   times(m.d, j1, j2)};
    const double det = det_of(at_j);  // the pixel's own scale: no underflow of a large pixel's area
    if (det == 0.0) return !far && g_of(at_r, cir) <= 0.0 ? 1.0 : 0.0;
    if (far) return 0.0;
    const double ratio = jm / R, tiny = 0x1p-150;
    if (ratio >= tiny && ratio <= 0x1p150)
        return rim_frac(at_r, cir);  // in range at the disk's scale
    if (ratio < tiny) {
        // A pixel below 2^-150 of the radius: the half-plane of the tangent
        // at signed distance h = G / (|o| + R), normal n = o / |o| (the
        // curvature moves the rim by less than 2^-150 of the pixel). h in
        // the pixel's units, h sigma_J / sigma_R, may overflow: then far.
        const double G = g_of(at_r, cir);
        const double dist = std::sqrt(at_r.ouh * at_r.ouh + at_r.ovh * at_r.ovh);
        const double h = times(G / (dist + times(R, r1, r2)), j1, j2) / r1 / r2;
        const double rho = rho_of(at_j.a, at_j.b, at_j.c, at_j.d) * 1.0000000009313226;
        if (!(h <= rho)) return 0.0;
        if (h < -rho) return 1.0;
        const double nu = at_r.ouh / dist, nv = at_r.ovh / dist;
        const double hx = (at_j.a * nu + at_j.c * nv) * 0.5, hy = (at_j.b * nu + at_j.d * nv) * 0.5;
        // kappa = 0: a straight rim; m = 0 keeps the first form of the
        // discriminant, which is exact here (alpha = 0).
        const auto no_cross = [](double &x0, double &x1) { x0 = x1 = 0.0; };
        const double r = chord_core(0.0, 0.0, 0.0, hx, hy, h, at_j.a, at_j.b, at_j.c, at_j.d, det,
                                    0.0, 0.0, no_cross, 0.0, 0.0, 0.0, 0.0);
        return r > 0.0 ? (r < 1.0 ? r : 1.0) : 0.0;
    }
    // A disk below 2^-150 of the pixel: its share of the pixel where its
    // centre lies in the pixel, else 0 (off by at most that share, below
    // pi 2^-150 of the pixel unless it is 2^100 times longer than wide).
    const double sx = -(at_j.d * at_j.ouh - at_j.b * at_j.ovh) / det;
    const double sy = -(at_j.a * at_j.ovh - at_j.c * at_j.ouh) / det;
    if (!(std::fabs(sx) <= 0.5 && std::fabs(sy) <= 0.5)) return 0.0;
    const double rj = times(R, j1, j2);
    const double share = (kPi * (rj * rj)) / std::fabs(det);
    return share < 1.0 ? share : 1.0;
}

// The scalar loop: element k's inputs are read before out[k] is written.
// With one Jacobian (jac), px holds u and v alone.
void run(const Call &call, const double *const px[6], const double *jac, double *out,
         std::size_t n) {
    if (jac) {
        for (std::size_t i = 0; i < n; ++i)
            out[i] = frac_1(call, px[0][i], px[1][i], jac[0], jac[1], jac[2], jac[3]);
        return;
    }
    for (std::size_t i = 0; i < n; ++i)
        out[i] = frac_1(call, px[0][i], px[1][i], px[2][i], px[3][i], px[4][i], px[5][i]);
}

}  // namespace disk_scalar
}  // namespace fenwok_core

#endif  // FENWOK_DISK_SCALAR_SECTION

// ===========================================================================
// SIMD loops: disk_kernel.h over Highway vectors, once per target. The
// passes over this file go as in src/fenwok.cpp: foreach_target.h includes
// it again for every target but the baseline, each pass compiling the
// section below for its target; the first pass then compiles it for the
// baseline, with HWY_ONCE set, and goes on to the dispatch.

#if FENWOK_HAVE_HWY

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "core/disk.cpp"
#include <hwy/cache_control.h>
#include <hwy/foreach_target.h>
#include <hwy/highway.h>

HWY_BEFORE_NAMESPACE();
namespace fenwok_core {
namespace disk_simd {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;
using namespace disk_detail;

using D = hn::ScalableTag<double>;
using V = hn::Vec<D>;
using M = hn::Mask<D>;
#define FK_INLINE HWY_INLINE
HWY_INLINE V k(double x) { return hn::Set(D(), x); }
HWY_INLINE V vsqrt(V a) { return hn::Sqrt(a); }
HWY_INLINE V vabs(V a) { return hn::Abs(a); }
HWY_INLINE V vneg(V a) { return hn::Neg(a); }
HWY_INLINE V sel(M m, V a, V b) { return hn::IfThenElse(m, a, b); }
HWY_INLINE M mand(M a, M b) { return hn::And(a, b); }
HWY_INLINE M mor(M a, M b) { return hn::Or(a, b); }
HWY_INLINE M mnot(M a) { return hn::Not(a); }
HWY_INLINE M mxor(M a, M b) { return hn::Xor(a, b); }
HWY_INLINE bool none(M m) { return hn::AllFalse(D(), m); }
HWY_INLINE bool all(M m) { return hn::AllTrue(D(), m); }
#if HWY_NATIVE_FMA
HWY_INLINE V fms(V a, V b, V c) { return hn::MulSub(a, b, c); }
#else
// No fused multiply-add on this target: std::fma lane by lane, the same
// exact error terms (slow, but only CPUs of before 2013 take this target).
HWY_INLINE V fms(V a, V b, V c) {
    const D d;
    HWY_ALIGN double x[hwy::kMaxVectorSize / sizeof(double)],
        y[hwy::kMaxVectorSize / sizeof(double)], z[hwy::kMaxVectorSize / sizeof(double)];
    hn::Store(a, d, x);
    hn::Store(b, d, y);
    hn::Store(c, d, z);
    for (size_t i = 0; i < hn::Lanes(d); ++i) x[i] = std::fma(x[i], y[i], -z[i]);
    return hn::Load(d, x);
}
#endif
#define FK_LAMBDA HWY_ATTR
#include "core/disk_kernel.h"
#undef FK_LAMBDA
#undef FK_INLINE

// True when the four Jacobian vectors hold exactly the bits of the
// previous four (a grid with one Jacobian): the sort's circumradius is
// then the previous one.
HWY_INLINE bool same_bits(V j0, V j1, V j2, V j3, V p0, V p1, V p2, V p3) {
    const hn::RebindToUnsigned<D> du;
    const auto x = hn::Or(hn::Or(hn::Xor(hn::BitCast(du, j0), hn::BitCast(du, p0)),
                                 hn::Xor(hn::BitCast(du, j1), hn::BitCast(du, p1))),
                          hn::Or(hn::Xor(hn::BitCast(du, j2), hn::BitCast(du, p2)),
                                 hn::Xor(hn::BitCast(du, j3), hn::BitCast(du, p3))));
    return hn::AllTrue(du, hn::Eq(x, hn::Zero(du)));
}

// The sort writes 1 or 0 into out, a vector at a time right after reading
// its inputs (with streaming stores when asked: they skip reading out into
// the cache first, one stream of the three fewer), and copies the inputs of
// the pixels near the rim (and their places) into the rim buffer; whenever
// that holds kBlock pixels, and at the end, they are computed a full vector
// at a time and written into their places. A rim pixel's inputs are in the
// buffer before out is written over them, so out may be one of the inputs.
constexpr std::size_t kBlock = 512;
constexpr std::size_t kPad = hwy::kMaxVectorSize / sizeof(double);  // a compress store's spill

// The pixels near the rim: their inputs and places, then their results.
struct RimBuffer {
    HWY_ALIGN double u[kBlock + kPad], v[kBlock + kPad], a[kBlock + kPad], b[kBlock + kPad],
        c[kBlock + kPad], d[kBlock + kPad], where[kBlock + kPad];
    std::size_t count = 0;

    HWY_NOINLINE void add(M near, std::size_t i, V uu, V vv, V aa, V bb, V cc, V dd) {
        const D dt;
        hn::CompressStore(uu, near, dt, u + count);
        hn::CompressStore(vv, near, dt, v + count);
        hn::CompressStore(aa, near, dt, a + count);
        hn::CompressStore(bb, near, dt, b + count);
        hn::CompressStore(cc, near, dt, c + count);
        hn::CompressStore(dd, near, dt, d + count);
        count += hn::CompressStore(hn::Iota(dt, static_cast<double>(i)), near, dt, where + count);
    }

    // The results into out[where], a full vector at a time.
    HWY_NOINLINE void flush(const Call &call, double *out) {
        const D dt;
        const std::size_t N = hn::Lanes(dt);
        HWY_ALIGN double lane[kPad], ok_lane[kPad];
        for (std::size_t j = 0; j < count; j += N) {
            const std::size_t cnt = count - j < N ? count - j : N;
            const V uu = hn::Load(dt, u + j), vv = hn::Load(dt, v + j);
            const V aa = hn::Load(dt, a + j), bb = hn::Load(dt, b + j);
            const V cc = hn::Load(dt, c + j), dd = hn::Load(dt, d + j);
            const Pixel p = call.ellipse ? ellipse_pixel(uu, vv, aa, bb, cc, dd, call)
                                         : disk_pixel(uu, vv, aa, bb, cc, dd, call);
            const M ok = call.extreme ? hn::FirstN(dt, 0) : in_range(p, det_of(p));
            hn::Store(call.extreme ? k(0.0) : rim_frac(p, call.circle), dt, lane);
            if (!all(mor(ok, mnot(hn::FirstN(dt, cnt))))) {
                // Lanes out of range: the scalar fallback, as rim_1 has it.
                hn::Store(hn::IfThenElseZero(ok, k(1.0)), dt, ok_lane);
                for (std::size_t t = 0; t < cnt; ++t)
                    if (ok_lane[t] == 0.0)
                        lane[t] = disk_scalar::rim_fallback(call, u[j + t], v[j + t], a[j + t],
                                                            b[j + t], c[j + t], d[j + t]);
            }
            for (std::size_t t = 0; t < cnt; ++t)
                out[static_cast<std::size_t>(where[j + t])] = lane[t];
        }
        count = 0;
    }
};

// The sort of one call. step() sorts the cnt <= N pixels at element i,
// writes their 1s and 0s (streamed where `aligned`) and hands the rim
// pixels to the buffer. jac: null, or the one Jacobian of every pixel
// (px[2..5] are then not read).
template <bool kOneJacobian>
struct Sorter {
    const Call &call;
    const double *U, *Vv, *A, *B, *C, *Dd;
    double *out;
    RimBuffer &rim;
    V ja, jb, jc, jd;
    // The sort's limits depend on the Jacobian alone: kept while it repeats.
    V p0, p1, p2, p3, lim_in, lim_out;
    bool fresh = false;

    Sorter(const Call &cl, const double *const px[6], const double *jac, double *o, RimBuffer &r)
        : call(cl),
          U(px[0]),
          Vv(px[1]),
          A(kOneJacobian ? nullptr : px[2]),
          B(kOneJacobian ? nullptr : px[3]),
          C(kOneJacobian ? nullptr : px[4]),
          Dd(kOneJacobian ? nullptr : px[5]),
          out(o),
          rim(r) {
        ja = k(kOneJacobian ? jac[0] : 0.0), jb = k(kOneJacobian ? jac[1] : 0.0);
        jc = k(kOneJacobian ? jac[2] : 0.0), jd = k(kOneJacobian ? jac[3] : 0.0);
        p0 = p1 = p2 = p3 = lim_in = lim_out = k(NAN);
        if (kOneJacobian) {
            sort_limits(sort_rho(ja, jb, jc, jd, call), call.R, call.margin, lim_in, lim_out);
            fresh = true;
        }
    }

    template <bool kFull>
    HWY_INLINE void step(std::size_t i, std::size_t cnt, bool aligned) {
        const D d;
        const std::size_t N = hn::Lanes(d);
        V u, v, a = ja, b = jb, c = jc, dd = jd;
        if (kFull) {
            u = hn::LoadU(d, U + i), v = hn::LoadU(d, Vv + i);
            if (!kOneJacobian)
                a = hn::LoadU(d, A + i), b = hn::LoadU(d, B + i), c = hn::LoadU(d, C + i),
                dd = hn::LoadU(d, Dd + i);
        } else {
            u = hn::LoadN(d, U + i, cnt), v = hn::LoadN(d, Vv + i, cnt);
            if (!kOneJacobian)
                a = hn::LoadN(d, A + i, cnt), b = hn::LoadN(d, B + i, cnt),
                c = hn::LoadN(d, C + i, cnt), dd = hn::LoadN(d, Dd + i, cnt);
        }
        if (!kOneJacobian && (!fresh || !same_bits(a, b, c, dd, p0, p1, p2, p3))) {
            sort_limits(sort_rho(a, b, c, dd, call), call.R, call.margin, lim_in, lim_out);
            p0 = a, p1 = b, p2 = c, p3 = dd;
            fresh = true;
        }
        V ou, ov;
        sort_offsets(u, v, call, ou, ov);
        M inside, outside;
        sort_px(ou, ov, lim_in, lim_out, inside, outside);
        const V r = hn::IfThenElseZero(inside, k(1.0));
        if (!kFull)
            hn::StoreN(r, d, out + i, cnt);
        else if (aligned)
            hn::Stream(r, d, out + i);
        else
            hn::StoreU(r, d, out + i);
        const M near = kFull ? mnot(mor(inside, outside))
                             : hn::AndNot(mor(inside, outside), hn::FirstN(d, cnt));
        if (HWY_UNLIKELY(!none(near))) {
            rim.add(near, i, u, v, a, b, c, dd);
            if (rim.count + N > kBlock) rim.flush(call, out);
        }
    }

    // Whole vectors over [i, end), two a turn (their independent work
    // overlaps); returns where it stopped.
    template <bool kAligned>
    HWY_INLINE std::size_t whole(std::size_t i, std::size_t n) {
        const std::size_t N = hn::Lanes(D());
        for (; i + 2 * N <= n; i += 2 * N) {
            step<true>(i, N, kAligned);
            step<true>(i + N, N, kAligned);
        }
        for (; i + N <= n; i += N) step<true>(i, N, kAligned);
        return i;
    }
};

template <bool kOneJacobian>
HWY_INLINE void RunT(const Call &call, const double *const px[6], const double *jac, double *out,
                     std::size_t n, bool stream) {
    const D d;
    const std::size_t N = hn::Lanes(d);
    RimBuffer rim;
    Sorter<kOneJacobian> sorter(call, px, jac, out, rim);
    std::size_t i = 0;
    const std::uintptr_t addr = reinterpret_cast<std::uintptr_t>(out);
    const bool streamed = stream && addr % sizeof(double) == 0;
    if (streamed) {
        // The elements before the first vector boundary of out, then whole
        // aligned vectors streamed.
        const std::size_t past = (addr / sizeof(double)) % N;
        if (past != 0) {
            i = N - past < n ? N - past : n;
            sorter.template step<false>(0, i, false);
        }
        i = sorter.template whole<true>(i, n);
    } else {
        i = sorter.template whole<false>(i, n);
    }
    if (i < n) sorter.template step<false>(i, n - i, false);
    if (rim.count) rim.flush(call, out);
    if (streamed) hwy::FlushStream();
}

void Run(const Call &call, const double *const px[6], double *out, std::size_t n, bool stream) {
    RunT<false>(call, px, nullptr, out, n, stream);
}

void RunOneJacobian(const Call &call, const double *const px[6], const double *jac, double *out,
                    std::size_t n, bool stream) {
    RunT<true>(call, px, jac, out, n, stream);
}

}  // namespace HWY_NAMESPACE
}  // namespace disk_simd
}  // namespace fenwok_core
HWY_AFTER_NAMESPACE();

#endif  // FENWOK_HAVE_HWY

#if !FENWOK_HAVE_HWY || HWY_ONCE

namespace fenwok_core {

#if FENWOK_HAVE_HWY
namespace disk_simd {
HWY_EXPORT(Run);
HWY_EXPORT(RunOneJacobian);
}  // namespace disk_simd
#endif

namespace {

// jac: null, or the Jacobian of every pixel (then px[2..5] are not read).
void run(const disk_detail::Call &call, const double *const px[6], const double *jac, double *out,
         std::size_t n, bool stream) {
    if (n == 0) return;
    if (call.empty) {
        for (std::size_t i = 0; i < n; ++i) out[i] = 0.0;
        return;
    }
#if FENWOK_HAVE_HWY
#ifdef FENWOK_TARGET_CONTROL
    if (!fenwok::scalar_only())
#endif
    {
        if (jac)
            return HWY_DYNAMIC_DISPATCH(disk_simd::RunOneJacobian)(call, px, jac, out, n, stream);
        return HWY_DYNAMIC_DISPATCH(disk_simd::Run)(call, px, out, n, stream);
    }
#endif
    (void)stream;  // the scalar loop writes plainly
    disk_scalar::run(call, px, jac, out, n);
}
}  // namespace

void disk_frac_run(double uc, double vc, double radius, const double *const px[6], double *out,
                   std::size_t n, bool stream, const double *jacobian) {
    run(disk_detail::prepare_disk(uc, vc, radius), px, jacobian, out, n, stream);
}

void ellipse_frac_run(double uc, double vc, double a, double b, double angle,
                      const double *const px[6], double *out, std::size_t n, bool stream,
                      const double *jacobian) {
    run(disk_detail::prepare_ellipse(uc, vc, a, b, angle), px, jacobian, out, n, stream);
}

}  // namespace fenwok_core

#endif  // !FENWOK_HAVE_HWY || HWY_ONCE
