// The scalar reference form of the disk and ellipse kernel (disk_scalar.h):
// the fallback for pixels out of the rim computation's range, and the loop.
//
// Map:
//   two_factors, times   powers of 4 in two factors
//   rim_fallback         pixels and disks of any sizes: rescaled, or the limits
//   run                  the scalar loop

#include "kernels/disk_scalar.h"

#include <cmath>
#include <cstddef>

namespace fenwok {
namespace disk_scalar {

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
    const DD ou = two_sum(u * pre, -(call.uc * pre)), ov = two_sum(v * pre, -(call.vc * pre));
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
}  // namespace fenwok
