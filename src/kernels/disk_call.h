// A disk or ellipse call, prepared once (disk_call.cpp): the constants of the
// rim computation (disk_kernel.h) and of the sort, shared by the scalar
// reference (disk_scalar.h) and the SIMD loops (disk-inl.h).
#pragma once

#include <cstdint>

#include "kernels/dd.h"

namespace fenwok {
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

// cos and sin of an angle in double-double, to about 1e-31: the ellipse's
// rotation, for the composed shapes' rims too.
void rotation(double angle, DD &c, DD &s);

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

// The 1216 first bits of 2/pi, 32 a word, most significant first

// R^2 as two doubles and the rest of a circle's constants, for r > 0.
Circle circle_for(double r);

// A call's constants (the caller guarantees finite inputs, radii >= 0).
Call prepare_disk(double uc, double vc, double radius);
Call prepare_ellipse(double uc, double vc, double a, double b, double angle);

}  // namespace disk_detail
}  // namespace fenwok
