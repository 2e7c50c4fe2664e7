// Aperture photometry on an affine grid (disk_sums.h).
//
// Map:
//   disk_window     the rows and columns an aperture can touch
//   disk_sums_run   the apertures' sums
//
// Each aperture is one disk or ellipse call (disk_call.h), prepared once:
// its window's pixel centres are formed as PixelGrid forms them, in pieces
// of at most kSumBlock pixels, and the disk kernel's array form (disk.cpp:
// the sort, then the exact rim computation a full vector at a time) gives
// their fractions with one Jacobian, the bits disk_frac gives the same
// pixels of the whole grid. The pixels the sort finds inside add their
// image values times 1, those outside add nothing. So a rim pixel costs
// what it costs in disk_frac (some 15 to 20 ns on one AVX2 core), and the
// image is read only inside each window.
//
// Rounding of the sums: each term is one product, and the n terms of an
// aperture add up in order, so the sum is within n 2^-53 sum |image f| of
// the exact sum of the products of the fractions as computed (which are
// within disk.cpp's bound of the exact fractions).
//
// Oracles: tests/test_photometry.py (every pixel's fraction against
// disk_frac, bit for bit, and the sums against the image times the
// coverage) and fuzz/disk_sums.cpp (the window against the whole grid).

#include "kernels/disk_sums.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

#include "kernels/config.h"
#include "kernels/disk.h"
#include "kernels/disk_call.h"

namespace fenwok {

namespace {

// Indices k with lo <= k <= hi, clipped to [0, n): [first, end).
void index_range(double lo, double hi, std::size_t n, std::size_t &first, std::size_t &end) {
    const double top = static_cast<double>(n);
    const double a = std::ceil(lo), b = std::floor(hi) + 1.0;
    first = a <= 0.0 ? 0 : a >= top ? n : static_cast<std::size_t>(a);
    end = b <= 0.0 ? 0 : b >= top ? n : static_cast<std::size_t>(b);
    if (end < first) end = first;
}

inline void prefetch(const double *p) {
#if defined(__GNUC__) || defined(__clang__)
    __builtin_prefetch(p);
#else
    (void)p;
#endif
}

}  // namespace

// In the pixel frame the disk is the ellipse s_c + J^-1 B(reach), with
// s_c = J^-1 (centre - origin); its half-extent along x is reach times the
// length of J^-1's first row, |(d, -b)| / |det J|, along y reach
// |(-c, a)| / |det J|. Pixel (i, j) is the unit square about (j, i), so it
// meets the ellipse only where |j - s_cx| <= extent_x + 1/2. The window
// adds a pixel and 2^-20 of the extent to that, for the roundings of s_c and
// of the extents, and 2^-48 of the grid's coordinate scale (in pixels) for
// the roundings of the pixels' own centres, which are formed from the
// origin outwards.
void disk_window(const AffineGrid &g, double uc, double vc, double reach, std::size_t w[4]) {
    w[0] = 0, w[1] = g.ny, w[2] = 0, w[3] = g.nx;
    const double a = g.dudx, b = g.dudy, c = g.dvdx, d = g.dvdy;
    const double det = a * d - b * c;
    const double du = uc - g.u0, dv = vc - g.v0;
    const double sx = (d * du - b * dv) / det, sy = (a * dv - c * du) / det;
    const double rx = std::hypot(b, d) / std::fabs(det), ry = std::hypot(a, c) / std::fabs(det);
    const double scale = std::fabs(g.u0) + std::fabs(g.v0) + std::fabs(uc) + std::fabs(vc) +
                         (std::fabs(a) + std::fabs(b) + std::fabs(c) + std::fabs(d)) *
                             (static_cast<double>(g.nx) + static_cast<double>(g.ny));
    const double ex = reach * rx * (1.0 + 0x1p-20) + scale * 0x1p-48 * rx + 1.5;
    const double ey = reach * ry * (1.0 + 0x1p-20) + scale * 0x1p-48 * ry + 1.5;
    if (!(det != 0.0 && std::isfinite(sx) && std::isfinite(sy) && std::isfinite(ex) &&
          std::isfinite(ey)))
        return;
    index_range(sy - ey, sy + ey, g.ny, w[0], w[1]);
    index_range(sx - ex, sx + ex, g.nx, w[2], w[3]);
}

void disk_sums_run(const AffineGrid &g, const double *image, const double *ap, std::size_t first,
                   std::size_t last, double *sums) {
    const double jac[4] = {g.dudx, g.dudy, g.dvdx, g.dvdy};
    std::vector<double> buf;
    const auto window = [&](std::size_t k, std::size_t w[4]) {
        const double *p = ap + 6 * k;
        disk_window(g, p[1], p[2], p[0] != 0.0 ? std::max(p[3], p[4]) : p[3], w);
    };
    std::size_t w[4], next[4];
    if (first < last) window(first, next);
    for (std::size_t k = first; k < last; ++k) {
        std::copy(next, next + 4, w);
        // The next aperture's image rows are asked for now, while this one's
        // fractions are computed: apertures scattered over a large image
        // would otherwise wait for memory at every row.
        if (k + 1 < last) {
            window(k + 1, next);
            if ((next[1] - next[0]) * (next[3] - next[2]) <= kSumBlock)
                for (std::size_t i = next[0]; i < next[1]; ++i) {
                    for (std::size_t j = next[2]; j < next[3]; j += 8)
                        prefetch(image + i * g.nx + j);
                    if (next[3] > next[2]) prefetch(image + i * g.nx + next[3] - 1);
                }
        }
        const double *p = ap + 6 * k;
        const bool ellipse = p[0] != 0.0;
        const disk_detail::Call call =
            ellipse ? disk_detail::prepare_ellipse(p[1], p[2], p[3], p[4], p[5])
                    : disk_detail::prepare_disk(p[1], p[2], p[3]);
        sums[k] = 0.0;
        if (call.empty) continue;
        const std::size_t width = w[3] - w[2];
        if (width == 0 || w[1] <= w[0]) continue;
        const std::size_t rows = std::max<std::size_t>(1, kSumBlock / width);
        buf.resize(3 * rows * width);
        double *U = buf.data(), *V = U + rows * width, *F = V + rows * width;
        const double *const px[6] = {U, V, nullptr, nullptr, nullptr, nullptr};
        double s = 0.0;
        for (std::size_t i0 = w[0]; i0 < w[1]; i0 += rows) {
            const std::size_t i1 = std::min(w[1], i0 + rows);
            std::size_t n = 0;
            for (std::size_t i = i0; i < i1; ++i) {
                const double y = static_cast<double>(i);
                for (std::size_t j = w[2]; j < w[3]; ++j, ++n) {
                    const double x = static_cast<double>(j);
                    U[n] = g.u0 + g.dudx * x + g.dudy * y;
                    V[n] = g.v0 + g.dvdx * x + g.dvdy * y;
                }
            }
            disk_call_run(call, px, F, n, false, jac);
            n = 0;
            for (std::size_t i = i0; i < i1; ++i) {
                const double *row = image + i * g.nx;
                for (std::size_t j = w[2]; j < w[3]; ++j, ++n)
                    if (F[n] != 0.0) s += row[j] * F[n];
            }
        }
        sums[k] = s;
    }
}

}  // namespace fenwok
