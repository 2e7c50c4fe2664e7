// Exact disk and ellipse coverage of parallelogram pixels.
#pragma once

#include <cstddef>

namespace fenwok_core {

// px = {u, v, dudx, dudy, dvdx, dvdy}: world centre and Jacobian of each
// pixel, n doubles each. out[k] = the fraction of pixel k's parallelogram
// inside the closed disk of centre (uc, vc). The caller guarantees a finite
// radius >= 0 and a finite centre.
void disk_frac_run(double uc, double vc, double radius, const double *const px[6], double *out,
                   std::size_t n);

// The same for the ellipse of semi-axes a, b (finite, >= 0) rotated by
// angle (finite, radians, counter-clockwise from the u axis to the a axis).
void ellipse_frac_run(double uc, double vc, double a, double b, double angle,
                      const double *const px[6], double *out, std::size_t n);

}  // namespace fenwok_core
