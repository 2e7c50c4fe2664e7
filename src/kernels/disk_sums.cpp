// Aperture photometry on an affine grid (disk_sums.h).
//
// Map:
//   disk_window     the rows and columns outside which the sort finds every pixel outside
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
#include "kernels/disk_scalar.h"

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

// The sort (disk_kernel.h) calls a pixel outside where its centre's offset
// o, mapped by the call's L (the identity for a disk, diag(q, 1) R(-t) for
// an ellipse), lies farther than r' = R + rho (1 + 2^-30) + margin from the
// centre, R the radius (the minor semi-axis) and rho the mapped pixel's
// circumradius: |L o| > r'. So every pixel it does not call outside has
// its centre in L^-1 B(r'), which the pixel frame sees as the ellipse
// s_c + (L J)^-1 B(r'), s_c = J^-1 (centre - origin): its half-extent along
// x is r' times the length of the first row of (L J)^-1, along y of the
// second. The window adds a pixel and 2^-20 of the extent to that, for the
// roundings of s_c, of the extents and of the sort itself, and 2^-48 of the
// grid's coordinate scale (world units, times the same rows) for the
// roundings of the pixels' own centres, which are formed from the origin
// outwards. Outside the window every pixel gets 0,
// so the window's sums are the whole grid's bit for bit; a pixel far
// longer than high reaches far along its short side, and its window grows
// as the sort's reach does. Below R = 2^-480 the sort decides nothing: the
// whole grid.
void disk_window(const AffineGrid &g, const disk_detail::Call &call, std::size_t w[4]) {
    w[0] = 0, w[1] = g.ny, w[2] = 0, w[3] = g.nx;
    if (call.R < 0x1p-480) return;
    const double a = g.dudx, b = g.dudy, c = g.dvdx, d = g.dvdy;
    // det J from exact products: within two roundings however nearly
    // singular J is, so that the extents below keep their relative error.
    const double ad = a * d, bc = b * c;
    const double det = (ad - bc) + (std::fma(a, d, -ad) - std::fma(b, c, -bc));
    const double du = call.uc - g.u0, dv = call.vc - g.v0;
    const double sx = (d * du - b * dv) / det, sy = (a * dv - c * du) / det;
    // The rows of (L J)^-1 = J^-1 L^-1, L^-1 = R(t) diag(1/q, 1): J^-1's
    // rows (d, -b) / det and (-c, a) / det turned and scaled, each component
    // within a few roundings of the row's length.
    const auto row = [&](double x, double y) {
        if (!call.ellipse) return std::hypot(x, y) / std::fabs(det);
        return std::hypot((x * call.ch + y * call.sh) / call.q, y * call.ch - x * call.sh) /
               std::fabs(det);
    };
    const double rx = row(d, -b), ry = row(-c, a);
    const double rho = disk_scalar::sort_rho(a, b, c, d, call);
    const double reach = call.R + rho * (1.0 + 0x1p-29) + 2.0 * call.margin;
    const double scale = std::fabs(g.u0) + std::fabs(g.v0) + std::fabs(call.uc) +
                         std::fabs(call.vc) +
                         (std::fabs(a) + std::fabs(b) + std::fabs(c) + std::fabs(d)) *
                             (static_cast<double>(g.nx) + static_cast<double>(g.ny));
    const double ex = (reach + scale * 0x1p-48) * rx * (1.0 + 0x1p-20) + 1.0;
    const double ey = (reach + scale * 0x1p-48) * ry * (1.0 + 0x1p-20) + 1.0;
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
    const auto prepare = [&](std::size_t k) {
        const double *p = ap + 6 * k;
        return p[0] != 0.0 ? disk_detail::prepare_ellipse(p[1], p[2], p[3], p[4], p[5])
                           : disk_detail::prepare_disk(p[1], p[2], p[3]);
    };
    std::size_t w[4], next[4];
    disk_detail::Call call, following;
    if (first < last) following = prepare(first), disk_window(g, following, next);
    for (std::size_t k = first; k < last; ++k) {
        std::copy(next, next + 4, w);
        call = following;
        // The next aperture's image rows are asked for now, while this one's
        // fractions are computed: apertures scattered over a large image
        // would otherwise wait for memory at every row.
        if (k + 1 < last) {
            following = prepare(k + 1);
            disk_window(g, following, next);
            if ((next[1] - next[0]) * (next[3] - next[2]) <= kSumBlock)
                for (std::size_t i = next[0]; i < next[1]; ++i) {
                    for (std::size_t j = next[2]; j < next[3]; j += 8)
                        prefetch(image + i * g.nx + j);
                    if (next[3] > next[2]) prefetch(image + i * g.nx + next[3] - 1);
                }
        }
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
