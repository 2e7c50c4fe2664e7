// Disk and strut coverage through tangent lines: each reduces to one or two
// straight edges and hands them to the half-plane kernel (halfplane.h).
//
//   enclosed_circle_1   1 or 0 with a margin of the pixel's footprint, the
//                       half-plane fraction under the rim's tangent near the
//                       rim, the disk's share of the pixel for a disk no
//                       larger than it
//   enclosed_strut_1    the fraction between two edges, for pixel centres
//                       inside a limiting disk; 0 outside it
//
// Where each lives: the _1, _scalar and _run forms in tangent.cpp; the
// kernels, written once over a vector type (footprint_radius_v,
// enclosed_circle_v, in_strut_disk_v, enclosed_strut_v), in
// halfplane_kernel.h beside the half-plane kernel they are built on; the
// SIMD loops in halfplane-inl.h. Oracles: tests/reference.py (every _1, bit for bit),
// benchmarks/npkernels.py (both kernels over whole arrays) and
// fuzz/kernels.cpp (the _run forms against _1 on every target).
#pragma once

#include <cmath>
#include <cstddef>

namespace fenwok {

// Fraction of the pixel inside the disk (uc, vc, radius): 1 or 0 with a
// margin of fr, the tangent-line fraction near the rim.
double enclosed_circle_1(double x, double y, double u, double v, double uc, double vc,
                         double radius, double dudx, double dudy, double dvdx, double dvdy);

// The per-call constants of a strut (diameter u1 v1 nu1 nv1 u2 v2 nu2 nv2):
// the disk about the midpoint of the two edge points, the edges, and the
// lengths of their pairs. One derivation for every form, so all see the same
// bits.
struct Strut {
    double mu, mv, rr, u1, v1, nu1, nv1, u2, v2, nu2, nv2, L1, L2;
};

inline Strut strut_constants(const double s[9]) {
    Strut k;
    const double r = s[0] * 0.5;
    k.u1 = s[1], k.v1 = s[2], k.nu1 = s[3], k.nv1 = s[4];
    k.u2 = s[5], k.v2 = s[6], k.nu2 = s[7], k.nv2 = s[8];
    k.mu = (k.u2 + k.u1) * 0.5;
    k.mv = (k.v2 + k.v1) * 0.5;
    k.rr = r * r;
    k.L1 = std::sqrt(k.nu1 * k.nu1 + k.nv1 * k.nv1);
    k.L2 = std::sqrt(k.nu2 * k.nu2 + k.nv2 * k.nv2);
    return k;
}

// Fraction on the positive side of edge 1 minus that on the positive side of
// edge 2, for pixel centres inside the disk; 0 outside it. The Jacobian is
// element i of the arrays J[0..3] (dudx dudy dvdx dvdy), read only for a
// centre inside the disk: a caller may leave it unreadable elsewhere.
double strut_1(const Strut &k, double x, double y, double u, double v, const double *const J[4],
               std::size_t i);

double enclosed_strut_1(double x, double y, double u, double v, double diameter, double u1,
                        double v1, double nu1, double nv1, double u2, double v2, double nu2,
                        double nv2, double dudx, double dudy, double dvdx, double dvdy);

// The array forms, as in halfplane.h.
// disk: uc vc radius; in: x y u v dudx dudy dvdx dvdy.
void enclosed_circle_scalar(const double disk[3], const double *const in[8], double *out,
                            std::size_t n);
void enclosed_circle_run(const double disk[3], const double *const in[8], double *out,
                         std::size_t n, bool stream);
// strut: diameter u1 v1 nu1 nv1 u2 v2 nu2 nv2; in: x y u v dudx dudy dvdx dvdy.
// The Jacobian of a pixel is read only where its centre is inside the disk.
void enclosed_strut_scalar(const double strut[9], const double *const in[8], double *out,
                           std::size_t n);
void enclosed_strut_run(const double strut[9], const double *const in[8], double *out,
                        std::size_t n, bool stream);

}  // namespace fenwok
