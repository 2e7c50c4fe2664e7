// Disk and strut coverage through tangent lines (tangent.h): the single-pixel
// forms, their scalar loops and the array forms. The vector forms and the
// SIMD loops are in halfplane_simd.cpp, beside the half-plane kernel's.
//
// Map:
//   enclosed_circle_1                    the disk: sorted by the footprint, else its tangent
//   strut_1, enclosed_strut_1            the strut: two edges inside a disk
//   enclosed_circle_*, enclosed_strut_*  the scalar loops and the array forms

#include "kernels/tangent.h"

#include <cmath>
#include <cstddef>

#include "kernels/halfplane.h"
#include "kernels/halfplane_simd.h"

namespace fenwok {

// ---------------------------------------------------------------------------
// Circle coverage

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
// Array forms; the scalar loops as in halfplane.cpp.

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

void enclosed_circle_run(const double disk[3], const double *const in[8], double *out,
                         std::size_t n, bool stream) {
    if (n == 0) return;
    if (use_scalar(in, 8, out, n)) return enclosed_circle_scalar(disk, in, out, n);
#if FENWOK_HAVE_HWY
    simd::enclosed_circle(disk, in, out, n, stream);
#else
    (void)stream;
#endif
}

void enclosed_strut_run(const double strut[9], const double *const in[8], double *out,
                        std::size_t n, bool stream) {
    if (n == 0) return;
    if (use_scalar(in, 8, out, n)) return enclosed_strut_scalar(strut, in, out, n);
#if FENWOK_HAVE_HWY
    simd::enclosed_strut(strut_constants(strut), in, out, n, stream);
#else
    (void)stream;
#endif
}

}  // namespace fenwok
