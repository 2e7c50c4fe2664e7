// Coverage-guided fuzzing of aperture photometry on an affine grid
// (src/kernels/disk_sums.cpp).
//
// Input: the grid's six numbers, ny and nx (0 to 12 each), an image mode,
// then up to 6 apertures (a kind byte and five scalars each), then the
// image's values (decode.h). Invariants, for every SIMD target:
//   - each sum is, bit for bit, the sum in row-major order over the whole
//     grid of image times the fraction that disk_frac_run (ellipse_frac_run)
//     gives every pixel, over the pixels whose fraction is not 0: the
//     window holds every pixel the aperture touches, and its fractions are
//     the disk kernel's;
//   - with the image NaN wherever that fraction is 0, the sums are the
//     same: such pixels are never read;
//   - the image is its own heap block of exactly ny nx values (ASan sees a
//     read past it), the sums are written within their array, and the
//     window lies inside the grid.
#include <cmath>
#include <cstring>
#include <vector>

#include "decode.h"
#include "kernels/disk.h"
#include "kernels/disk_call.h"
#include "kernels/disk_sums.h"

namespace {

using fuzz::G;
using fuzz::kGuard;

double finite(double x, bool nonnegative) {
    if (!std::isfinite(x)) return 1.0;
    return nonnegative ? std::fabs(x) : x;
}

// The whole grid's sums, in row-major order, and the mask of the pixels of
// fraction 0 for every aperture.
void whole_grid(const fenwok::AffineGrid &g, const std::vector<double> &image,
                const std::vector<double> &ap, std::size_t K, std::vector<double> &sums,
                std::vector<bool> &unused) {
    const std::size_t n = g.ny * g.nx;
    std::vector<double> u(n), v(n), f(n);
    for (std::size_t i = 0; i < g.ny; ++i)
        for (std::size_t j = 0; j < g.nx; ++j) {
            const double x = static_cast<double>(j), y = static_cast<double>(i);
            u[i * g.nx + j] = g.u0 + g.dudx * x + g.dudy * y;
            v[i * g.nx + j] = g.v0 + g.dvdx * x + g.dvdy * y;
        }
    const double *const px[6] = {u.data(), v.data(), nullptr, nullptr, nullptr, nullptr};
    const double jac[4] = {g.dudx, g.dudy, g.dvdx, g.dvdy};
    unused.assign(n, true);
    sums.assign(K, 0.0);
    for (std::size_t k = 0; k < K; ++k) {
        const double *p = ap.data() + 6 * k;
        if (p[0] != 0.0)
            fenwok::ellipse_frac_run(p[1], p[2], p[3], p[4], p[5], px, f.data(), n, false, jac);
        else
            fenwok::disk_frac_run(p[1], p[2], p[3], px, f.data(), n, false, jac);
        double s = 0.0;
        for (std::size_t q = 0; q < n; ++q)
            if (f[q] != 0.0) s += image[q] * f[q], unused[q] = false;
        sums[k] = s;
    }
}

void check(const fenwok::AffineGrid &g, const std::vector<double> &image,
           const std::vector<double> &ap, std::size_t K, const std::vector<double> &want) {
    fuzz::for_each_target([&] {
        // The image exactly its own block; the sums between guards.
        const std::size_t n = g.ny * g.nx;
        double *img = n ? new double[n] : nullptr;
        if (n) std::memcpy(img, image.data(), n * sizeof(double));
        std::vector<double> sums(K + 2 * G, kGuard);
        fenwok::disk_sums_run(g, img, ap.data(), 0, K, sums.data() + G);
        delete[] img;
        for (std::size_t k = 0; k < K; ++k)
            if (!fuzz::same_bits(sums[G + k], want[k]))
                fuzz::fail("an aperture's sum differs from the whole grid's");
        for (std::size_t q = 0; q < G; ++q)
            if (!fuzz::same_bits(sums[q], kGuard) || !fuzz::same_bits(sums[G + K + q], kGuard))
                fuzz::fail("written outside sums");
    });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    fuzz::Bytes b(data, size);
    fenwok::AffineGrid g{};
    g.u0 = b.real(), g.v0 = b.real();
    g.dudx = b.real(), g.dudy = b.real(), g.dvdx = b.real(), g.dvdy = b.real();
    g.ny = b.count(12), g.nx = b.count(12);
    const std::uint8_t mode = b.byte();
    const std::size_t K = b.count(6);
    std::vector<double> ap(6 * K);
    for (std::size_t k = 0; k < K; ++k) {
        double *p = ap.data() + 6 * k;
        p[0] = b.byte() & 1;
        p[1] = finite(b.real(), false), p[2] = finite(b.real(), false);
        p[3] = finite(b.real(), true);
        p[4] = p[0] != 0.0 ? finite(b.real(), true) : 0.0;
        p[5] = p[0] != 0.0 ? finite(b.real(), false) : 0.0;
        // Mode bit 0: the centre as an offset from the grid's middle pixel,
        // so that short inputs land on the grid.
        if (mode & 1) {
            const double x = 0.5 * static_cast<double>(g.nx), y = 0.5 * static_cast<double>(g.ny);
            p[1] += g.u0 + g.dudx * x + g.dudy * y, p[2] += g.v0 + g.dvdx * x + g.dvdy * y;
            p[1] = finite(p[1], false), p[2] = finite(p[2], false);
        }
    }
    const std::size_t n = g.ny * g.nx;
    std::vector<double> image(n, 1.0);
    if (mode & 2)
        for (double &x : image) x = b.real();

    std::vector<double> want;
    std::vector<bool> unused;
    whole_grid(g, image, ap, K, want, unused);
    check(g, image, ap, K, want);
    // The pixels no aperture touches hold NaN: nothing changes.
    for (std::size_t q = 0; q < n; ++q)
        if (unused[q]) image[q] = std::nan("");
    check(g, image, ap, K, want);
    for (std::size_t k = 0; k < K; ++k) {
        std::size_t w[4];
        const double *p = ap.data() + 6 * k;
        fenwok::disk_window(g,
                            p[0] != 0.0
                                ? fenwok::disk_detail::prepare_ellipse(p[1], p[2], p[3], p[4], p[5])
                                : fenwok::disk_detail::prepare_disk(p[1], p[2], p[3]),
                            w);
        if (!(w[0] <= w[1] && w[1] <= g.ny && w[2] <= w[3] && w[3] <= g.nx))
            fuzz::fail("the window leaves the grid");
    }
    return 0;
}
