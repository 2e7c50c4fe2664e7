// Aperture photometry on an affine grid (disk_sums.cpp): for every disk or
// ellipse, the sum over the pixels it touches of the image times the exact
// fraction of each pixel inside it, without an image of fractions.
#pragma once

#include <cstddef>

namespace fenwok {

// An affine grid of ny x nx pixels: pixel (i, j), in row i and column j, is
// centred at u = u0 + dudx j + dudy i, v = v0 + dvdx j + dvdy i, evaluated
// in this order (the bits of PixelGrid's u and v), with the Jacobian
// J = [[dudx, dudy], [dvdx, dvdy]] of every pixel.
struct AffineGrid {
    double u0, v0, dudx, dudy, dvdx, dvdy;
    std::size_t ny, nx;
};

namespace disk_detail {
struct Call;
}

// The rows [w[0], w[1]) and columns [w[2], w[3]) of the grid outside which
// the disk kernel's sort finds every pixel outside the call's disk or
// ellipse (so that they get 0 exactly): the whole grid where J is singular
// or a value is not finite.
void disk_window(const AffineGrid &g, const disk_detail::Call &call, std::size_t w[4]);

// Apertures first .. last - 1: aperture k is ap[6k .. 6k + 5] = {kind, uc,
// vc, a, b, angle}, kind 0 the disk of radius a, kind 1 the ellipse of
// semi-axes a and b whose a axis lies `angle` radians from the u axis (the
// caller guarantees finite values and semi-axes >= 0). sums[k] is the sum,
// in row-major order over the aperture's window (disk_window), of
// image[i nx + j] * f over the pixels whose fraction f is not 0; f has the
// bits that disk_frac_run (ellipse_frac_run) gives that pixel. A pixel of
// fraction 0 is never read, so NaN outside an aperture stays out of its sum.
void disk_sums_run(const AffineGrid &g, const double *image, const double *ap, std::size_t first,
                   std::size_t last, double *sums);

}  // namespace fenwok
