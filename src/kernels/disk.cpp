// Exact disk and ellipse coverage of parallelogram pixels (disk.h): the SIMD
// loops and the dispatch.
//
// Map:
//   disk_call.{h,cpp}                the constants of a call, prepared once
//   disk_kernel.h                    the rim computation, over a vector type
//   disk_scalar.{h,cpp}              the scalar reference: disk_kernel.h over
//                                    double, the single-pixel form frac_1,
//                                    the out-of-range fallback, the loop
//   disk-inl.h                       the SIMD loops, disk_kernel.h over
//                                    Highway vectors, run by loop-inl.h
//   here                             the dispatch unit: disk_frac_run,
//                                    ellipse_frac_run, disk_call_run
// Oracles: tests/exact_overlap.py (50-digit areas, an independent
// formulation), tests/test_disk_simd.py (every target against the scalar
// loop) and fuzz/disk.cpp.
//
// How a call goes. Most pixels are sorted by a cheap test (sort_px in
// disk_kernel.h): wholly inside (1) or wholly outside (0), from the
// centre's distance and the pixel's circumradius, with a margin far larger
// than any rounding. The others, near the rim, get the exact computation of
// disk_kernel.h. The SIMD loop sorts a vector at a time, writes its 1s and
// 0s and copies the pixels near the rim into a small buffer, so that the
// exact computation runs on full vectors; their results are written into
// their places when the buffer is full and at the end (disk-inl.h).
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

#include "kernels/disk.h"

#include <cmath>
#include <cstddef>
#include <cstdint>

#include "kernels/config.h"
#include "kernels/disk_scalar.h"
#include "kernels/targets.h"

// The dispatch unit of the SIMD loops (disk-inl.h): foreach_target.h
// includes this file once per SIMD target, each pass compiling the loops
// for its target; HWY_ONCE marks the last pass, which goes on to the
// dispatch.
#if FENWOK_HAVE_HWY
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "kernels/disk.cpp"
#include <hwy/foreach_target.h>
#include <hwy/highway.h>

#include "kernels/disk-inl.h"
#endif

#if !FENWOK_HAVE_HWY || HWY_ONCE

namespace fenwok {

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

void disk_call_run(const disk_detail::Call &call, const double *const px[6], double *out,
                   std::size_t n, bool stream, const double *jacobian) {
    run(call, px, jacobian, out, n, stream);
}

void disk_frac_run(double uc, double vc, double radius, const double *const px[6], double *out,
                   std::size_t n, bool stream, const double *jacobian) {
    run(disk_detail::prepare_disk(uc, vc, radius), px, jacobian, out, n, stream);
}

void ellipse_frac_run(double uc, double vc, double a, double b, double angle,
                      const double *const px[6], double *out, std::size_t n, bool stream,
                      const double *jacobian) {
    run(disk_detail::prepare_ellipse(uc, vc, a, b, angle), px, jacobian, out, n, stream);
}

}  // namespace fenwok

#endif  // !FENWOK_HAVE_HWY || HWY_ONCE
