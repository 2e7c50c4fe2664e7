// Half-plane coverage: the fraction of a parallelogram pixel on one side of
// a straight edge, in closed form (pixel_frac_1), the division-free test for
// pixels clear of the edge (clear_of_edge_1), and the array forms.
//
// Every pixel is the unit square of its own pixel frame, carried into the
// world frame by its centre (u, v) and its 2x2 Jacobian
// J = [[dudx, dudy], [dvdx, dvdy]]. An edge is a line point (u0, v0) and an
// orientation pair (nu, nv); it covers the open half-plane
// nu*(U - u0) - nv*(V - v0) > 0.
//
// Floating point: every operation is rounded by itself, in the order
// written. The library compiles with -ffp-contract=off and without
// fast-math, so no multiply-add is fused and no division becomes a
// reciprocal; results are reproducible to the last bit, and the tests
// compare them with independent transcriptions bit for bit.
//
// Names of the forms, here and in tangent.h:
//   _1       one pixel, scalar: the definition of the result
//   _scalar  an array, by the scalar loop over _1 (the reference path)
//   _run     an array form: the SIMD loop (halfplane-inl.h) or _scalar
//
// Where each lives:
//   pixel_frac_1, clear_of_edge_1, the _scalar and _run forms   halfplane.cpp
//   both kernels written once over a vector type (pair_v,
//     inverse_v, pixel_frac_from_v, clear_of_edge_v)            halfplane_kernel.h
//   their scalar instantiation                                  halfplane_scalar.h
//   the SIMD loops, once per target                             halfplane-inl.h
//   their dispatch unit                                         halfplane_simd.cpp
// Transcriptions that mirror the arithmetic on purpose, as oracles:
//   tests/reference.py       plain Python, step by step: pixel_frac_1 and
//                            clear_of_edge_1, compared bit for bit (every
//                            target in tests/test_simd.py)
//   benchmarks/npkernels.py  NumPy, whole arrays: pixel_frac_1
//   fuzz/kernels.cpp         the _run forms against _1 on every target, and
//                            clear_of_edge_1 against pixel_frac_1
#pragma once

#include <cstddef>

namespace fenwok {

// Fraction of the pixel (centre u, v; pixel-frame centre x, y; Jacobian) that
// lies in the open half-plane nu*(U - u0) - nv*(V - v0) > 0. Never NaN, always
// in [0, 1].
double pixel_frac_1(double u0, double v0, double nu, double nv, double u, double v, double x,
                    double y, double dudx, double dudy, double dvdx, double dvdy);

// The constants of clear_of_edge_1's test (halfplane.cpp derives them).
constexpr double kClearMargin = 0x1p-24, kClearX = 0x1p-20;  // 2^-24 and 2^-44 = 2^-24 2^-20
constexpr double kClearRange = 0x1p200, kClearDet = 0x1p-600;
constexpr double kClearLow = kClearMargin * 0x1p-175;  // the least 2^-24 N c

// True, and frac set to pixel_frac_1's result, where the pixel lies provably
// clear of the edge; the SIMD loops use it to skip the kernel's divisions.
bool clear_of_edge_1(double u0, double v0, double nu, double nv, double u, double v, double x,
                     double y, double dudx, double dudy, double dvdx, double dvdy, double &frac);

// The array forms, on arrays of n doubles: in[] are the per-pixel inputs in
// the raw binding's order; out may be the very same array as an input, and
// any other overlap takes the scalar loop. stream: write out with streaming
// stores (the bindings ask for it from kStreamMin elements on, config.h).

// edge: u0 v0 nu nv; in: u v x y dudx dudy dvdx dvdy.
void pixel_frac_shared_scalar(const double edge[4], const double *const in[8], double *out,
                              std::size_t n);
void pixel_frac_shared_run(const double edge[4], const double *const in[8], double *out,
                           std::size_t n, bool stream);
// in: u0 v0 nu nv u v x y dudx dudy dvdx dvdy.
void pixel_frac_each_scalar(const double *const in[12], double *out, std::size_t n);
void pixel_frac_each_run(const double *const in[12], double *out, std::size_t n, bool stream);

}  // namespace fenwok
