// Coverage-guided fuzzing of poly_grid_contains.
//
// Input: counts n_vert (0 to 100: from 64 on the fast form indexes its
// edges), nx (0 to 32), ny (0 to 6), a flag byte, then the vertices and the
// grid (decode.h; multiples of 1/16 make vertices, edges and grid points
// meet exactly). Every array is its own heap block of exactly its length, so
// ASan sees any read past an end. Invariants:
//   - every mask byte is exactly 0 or 1, and nothing before or after the
//     ny*nx bytes is written;
//   - the mask is byte for byte that of the scalar reference form, for any
//     input (unsorted or NaN grid_x, NaN vertices and rows included);
//   - with grid_x ascending and free of NaN, on every row whose crossings
//     are free of NaN, byte k is the parity of the number of crossings that
//     lie strictly below grid_x[k]: an independent count over all edges,
//     without sorting, merging or bulk fills.
#include <algorithm>
#include <vector>

#include "decode.h"
#include "kernels/mask.h"

using namespace fenwok;

namespace {

constexpr std::size_t G = 16;  // guard bytes on each side of the mask
constexpr std::uint8_t kGuard = 0xA5;

// The crossings of row y, in edge order; false if one of them is NaN.
bool crossings(const std::vector<double> &px, const std::vector<double> &py, double y,
               std::vector<double> &xs) {
    xs.clear();
    const std::size_t nv = px.size();
    for (std::size_t j = 0; nv >= 2 && j < nv; ++j) {
        const std::size_t jb = j + 1 == nv ? 0 : j + 1;
        const double xa = px[j], ya = py[j], xb = px[jb], yb = py[jb];
        const double lo = std::min(ya, yb), hi = std::max(ya, yb);
        if (std::isnan(ya) || std::isnan(yb) || !(y > lo && y <= hi)) continue;
        const double c = ((y - ya) * (xb - xa)) / (yb - ya) + xa;
        if (std::isnan(c)) return false;
        xs.push_back(c);
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    fuzz::Bytes b(data, size);
    const std::size_t nv = b.count(100), nx = b.count(32), ny = b.count(6);
    const std::uint8_t flags = b.byte();

    std::vector<double> px(nv), py(nv), gx(nx), gy(ny);
    for (std::size_t j = 0; j < nv; ++j) {
        px[j] = b.real();
        py[j] = b.real();
    }
    for (auto &g : gx) g = b.real();
    for (auto &g : gy) g = b.real();
    const bool any_nan = std::any_of(gx.begin(), gx.end(), [](double g) { return std::isnan(g); });
    if ((flags & 1) && !any_nan) std::sort(gx.begin(), gx.end());
    if ((flags & 2) && nv > 0) {  // a ring that repeats its first vertex at the end
        px.back() = px.front();
        py.back() = py.front();
    }

    std::vector<std::uint8_t> mask(nx * ny + 2 * G, kGuard), want(mask);
    std::size_t done = ny + 1, done_scalar = ny + 1;
    poly_grid_contains_run(px.data(), py.data(), nv, gx.data(), nx, gy.data(), ny, mask.data() + G,
                           &done);
    poly_grid_contains_scalar(px.data(), py.data(), nv, gx.data(), nx, gy.data(), ny,
                              want.data() + G, &done_scalar);
    if (done != ny || done_scalar != ny) fuzz::fail("rows_done is not ny after a full mask");
    if (mask != want) fuzz::fail("mask differs from the scalar reference form");

    for (std::size_t g = 0; g < G; ++g)
        if (mask[g] != kGuard || mask[G + nx * ny + g] != kGuard)
            fuzz::fail("written outside the mask");
    for (std::size_t k = 0; k < nx * ny; ++k)
        if (mask[G + k] > 1) fuzz::fail("mask byte neither 0 nor 1");

    if (any_nan || !std::is_sorted(gx.begin(), gx.end())) return 0;
    std::vector<double> xs;
    for (std::size_t i = 0; i < ny; ++i) {
        if (!crossings(px, py, gy[i], xs)) continue;
        for (std::size_t k = 0; k < nx; ++k) {
            const auto below =
                std::count_if(xs.begin(), xs.end(), [&](double c) { return c < gx[k]; });
            if (mask[G + i * nx + k] != (below & 1))
                fuzz::fail("mask differs from the parity of the crossings");
        }
    }
    return 0;
}
