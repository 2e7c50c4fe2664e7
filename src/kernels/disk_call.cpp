// A disk or ellipse call, prepared once (disk_call.h): the ellipse's rotation
// in double-double, the scale that brings the radius into [1, 4), the
// circle's constants.
//
// Map:
//   kTwoOverPi, two_over_pi_bits, reduce_pi2   Payne and Hanek's reduction
//   dd_sincos                                  the ellipse's rotation to ~1e-31
//   scale_for, circle_for, finish              a call's scale and circle
//   prepare_disk, prepare_ellipse              a call's constants

#include "kernels/disk_call.h"

#include <cmath>
#include <cstdint>

namespace fenwok {
namespace disk_detail {
namespace {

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
    DD f = two_sum(c0, static_cast<double>(p[4]) * 0x1p-62);
    f = sloppy_add(f, {static_cast<double>(p[3]) * 0x1p-94, 0.0});
    f = sloppy_add(f, {static_cast<double>(p[2]) * 0x1p-126, 0.0});
    if (f.hi >= 0.5) {  // to the nearest quadrant: f in [-1/2, 1/2)
        quadrant = (quadrant + 1) & 3;
        f = two_sum(f.hi - 1.0, f.lo);
    }
    return renormalised_mul(f, {kPi2, kPi2Lo});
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
    const DD r2 = renormalised_mul(r, r);
    DD sn{1.0, 0.0}, cs{1.0, 0.0}, term{1.0, 0.0};
    // term = r^(2j) / (2j)! alternately for cos, term * r / (2j + 1) for sin.
    DD sterm = r;
    sn = r;
    for (int j = 1; j <= 13; ++j) {
        term = renormalised_mul(term, r2) / -static_cast<double>((2 * j - 1) * (2 * j));
        cs = sloppy_add(cs, term);
        sterm = renormalised_mul(sterm, r2) / -static_cast<double>((2 * j) * (2 * j + 1));
        sn = sloppy_add(sn, sterm);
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

}  // namespace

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

Circle circle_for(double r) {
    Circle c;
    const DD r2 = two_prod(r, r);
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

Call prepare_disk(double uc, double vc, double radius) {
    Call call;
    call.uc = uc;
    call.vc = vc;
    call.R = radius;
    finish(call);
    return call;
}

Call prepare_ellipse(double uc, double vc, double a, double b, double angle) {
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

void rotation(double angle, DD &c, DD &s) { dd_sincos(angle, c, s); }

}  // namespace disk_detail
}  // namespace fenwok
