// Disk and strut coverage through tangent lines (tangent.h): the single-pixel
// forms, their scalar loops and the array forms. The kernels are written
// once over a vector type, beside the half-plane kernel, in
// halfplane_kernel.h; the SIMD loops are in halfplane-inl.h.
//
// Map:
//   enclosed_circle_1                    the disk: sorted by the footprint, else its tangent
//   strut_1, enclosed_strut_1            the strut: two edges inside a disk
//   enclosed_circle_*, enclosed_strut_*  the scalar loops and the array forms

#include "kernels/tangent.h"

#include <cmath>
#include <cstddef>

#include "kernels/halfplane.h"
#include "kernels/halfplane_scalar.h"
#include "kernels/halfplane_simd.h"

namespace fenwok {

// ---------------------------------------------------------------------------
// Circle coverage

// Both are tangent kernels of halfplane_kernel.h over double
// (halfplane_scalar.h), which derives them.

double enclosed_circle_1(double x, double y, double u, double v, double uc, double vc,
                         double radius, double dudx, double dudy, double dvdx, double dvdy) {
    using namespace halfplane_scalar;
    const auto inverse = [&](double &i00, double &i01, double &i10, double &i11) {
        inverse_v(dudx, dudy, dvdx, dvdy, i00, i01, i10, i11);
    };
    return enclosed_circle_v(x, y, u, v, uc, vc, radius, dudx, dudy, dvdx, dvdy,
                             footprint_radius_v(dudx, dudy, dvdx, dvdy), inverse);
}

// ---------------------------------------------------------------------------
// Strut coverage

double strut_1(const Strut &st, double x, double y, double u, double v, const double *const J[4],
               std::size_t i) {
    using namespace halfplane_scalar;
    if (!in_strut_disk_v(st, u, v)) return 0.0;
    const double dudx = J[0][i], dudy = J[1][i], dvdx = J[2][i], dvdy = J[3][i];
    const auto frame = [&](double &i00, double &i01, double &i10, double &i11, double &a1,
                           double &b1, double &a2, double &b2) {
        inverse_v(dudx, dudy, dvdx, dvdy, i00, i01, i10, i11);
        pair_v(st.nu1, st.nv1, dudx, dudy, dvdx, dvdy, a1, b1);
        pair_v(st.nu2, st.nv2, dudx, dudy, dvdx, dvdy, a2, b2);
    };
    return enclosed_strut_v(st, x, y, u, v, true, footprint_radius_v(dudx, dudy, dvdx, dvdy),
                            frame);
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
