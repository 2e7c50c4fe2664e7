// Exact disk and ellipse coverage of parallelogram pixels.
//
// Pixel k is the parallelogram {(u, v) + J s : s in [-1/2, 1/2]^2} with
// J = [[dudx, dudy], [dvdx, dvdy]]. out[k] is the fraction of its area inside
// the closed disk (or ellipse): the exact overlap area divided by |det J|,
// computed to within a few units of 1e-16 of the pixel's area (disk.cpp
// derives the bound; tests/test_disk.py checks it against 50-digit
// arithmetic).
//
// Pixel rules:
//   - a pixel with a non-finite centre or Jacobian entry gets 0;
//   - a pixel of zero area (det J = 0 exactly) gets 1 when its centre lies
//     in the closed disk, else 0;
//   - a disk of radius 0, or an ellipse with a semi-axis 0 (or one below
//     2^-900 of the other), gives 0 for every pixel.
// Every result lies in [0, 1] and is never NaN. Results are bit for bit the
// same on every SIMD target, for any split of the pixels into calls, and
// with out equal to one of the inputs.
#pragma once

#include <cstddef>
#include <cstdint>

namespace fenwok {

namespace disk_detail {
struct Call;
}

// px = {u, v, dudx, dudy, dvdx, dvdy}: world centre and Jacobian of each
// pixel, n doubles each. out[k] = the exact fraction of pixel k's
// parallelogram inside the closed disk of centre (uc, vc). The caller
// guarantees a finite radius >= 0 and a finite centre. out may be the very
// same array as one of the inputs; no other overlap is allowed.
// stream: write out with streaming stores (outputs far larger than the
// caches). jacobian: null, or {dudx, dudy, dvdx, dvdy} of every pixel, when
// the caller knows them to be one (then px[2..5] are not read and need not
// exist, and the results are those of arrays holding these values).
void disk_frac_run(double uc, double vc, double radius, const double *const px[6], double *out,
                   std::size_t n, bool stream = false, const double *jacobian = nullptr);

// The same for the ellipse of semi-axes a, b (finite, >= 0) rotated by
// angle (finite, radians, counter-clockwise from the u axis to the a axis).
void ellipse_frac_run(double uc, double vc, double a, double b, double angle,
                      const double *const px[6], double *out, std::size_t n, bool stream = false,
                      const double *jacobian = nullptr);

// The same for a call prepared once (disk_call.h: prepare_disk,
// prepare_ellipse), so that a caller that runs one disk over many pieces of
// a grid (disk_sums.cpp) prepares it once.
void disk_call_run(const disk_detail::Call &call, const double *const px[6], double *out,
                   std::size_t n, bool stream = false, const double *jacobian = nullptr);

}  // namespace fenwok
