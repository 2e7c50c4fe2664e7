// Coverage-guided fuzzing of exact polygon coverage (src/kernels/polygon/).
//
// Input: a flags byte, the grid (ny 1 to 6, nx 1 to 8, origin, Jacobian),
// a ring count (0 to 3) and for each ring its size (0 to 10) and vertices,
// then a few free pixels (decode.h; a non-finite vertex becomes 0, as the
// package refuses one). Every array is its own heap block with guard values
// around out. Invariants:
//   - every fraction of either path lies in [0, 1] and is not NaN, for any
//     pixel (NaN, infinite, huge and zero centres and Jacobians), and
//     nothing before or after out is written;
//   - the affine grid gives the same bits however its rows are banded, and
//     the per-pixel path the same with out equal to one of its inputs;
//   - for moderate inputs (coordinates up to 2^20, a Jacobian of condition
//     up to 2^10), the per-pixel path on the grid's pixels agrees with the
//     affine grid, and so do its routes without the cell shortcut and from
//     all the rings, within 1e-9; and when the region lies inside the grid,
//     the fractions times |det J| sum to the fraction of one pixel holding
//     the whole grid times its |det|: the region's area.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include "decode.h"
#include "kernels/polygon/polygon.h"

namespace {

using namespace fenwok;

constexpr std::size_t G = 8;  // guard doubles on each side of out
constexpr double kGuard = -12345.0;

bool moderate(double v, double limit) { return std::isfinite(v) && std::fabs(v) <= limit; }

void check_range(const double *v, std::size_t n, const char *what) {
    for (std::size_t k = 0; k < n; ++k)
        if (!(v[k] >= 0.0 && v[k] <= 1.0)) fuzz::fail(what);
}

struct Out {
    std::vector<double> buf;
    explicit Out(std::size_t n) : buf(n + 2 * G, kGuard) {}
    double *data() { return buf.data() + G; }
    void guards(const char *what) const {
        for (std::size_t g = 0; g < G; ++g)
            if (!fuzz::same_bits(buf[g], kGuard) ||
                !fuzz::same_bits(buf[buf.size() - 1 - g], kGuard))
                fuzz::fail(what);
    }
};

std::vector<double> distorted(const PolygonDistorted &poly,
                              const std::vector<std::vector<double>> &px) {
    const std::size_t n = px[0].size();
    Out out(n);
    std::vector<unsigned char> scratch(poly.scratch_bytes());
    const double *in[6] = {px[0].data(), px[1].data(), px[2].data(),
                           px[3].data(), px[4].data(), px[5].data()};
    poly.frac(in, out.data(), n, scratch.data());
    out.guards("per-pixel path wrote outside out");
    check_range(out.data(), n, "per-pixel fraction outside [0, 1] or NaN");
    return std::vector<double>(out.data(), out.data() + n);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    fuzz::Bytes b(data, size);
    const std::uint8_t flags = b.byte();
    const std::size_t ny = 1 + b.count(5), nx = 1 + b.count(7);
    const double u0 = b.real(), v0 = b.real();
    const double J[4] = {b.real(), b.real(), b.real(), b.real()};
    const std::size_t count = b.count(3);
    std::vector<double> x, y;
    std::vector<std::size_t> start{0};
    for (std::size_t r = 0; r < count; ++r) {
        const std::size_t n = b.count(10);
        for (std::size_t k = 0; k < n; ++k) {
            double vx = b.real(), vy = b.real();
            if (!std::isfinite(vx)) vx = 0.0;
            if (!std::isfinite(vy)) vy = 0.0;
            x.push_back(vx);
            y.push_back(vy);
        }
        if ((flags & 1) && n > 0) {  // a closing vertex that repeats the first
            x.push_back(x[start.back()]);
            y.push_back(y[start.back()]);
        }
        start.push_back(x.size());
    }
    const Rings rings{x.data(), y.data(), start.data(), count};

    // The affine grid, in one band and in two.
    const std::size_t n = ny * nx;
    const PolygonAffine affine(rings, u0, v0, J[0], J[1], J[2], J[3], ny, nx);
    std::vector<unsigned char> s1(affine.scratch_bytes()), s2(affine.scratch_bytes());
    Out whole(n), banded(n);
    affine.rows(0, ny, whole.data(), s1.data());
    const std::size_t cut = (flags >> 1) % (ny + 1);
    affine.rows(0, cut, banded.data(), s1.data());
    affine.rows(cut, ny, banded.data() + cut * nx, s2.data());
    whole.guards("affine rows wrote outside out");
    banded.guards("affine rows wrote outside out");
    check_range(whole.data(), n, "affine fraction outside [0, 1] or NaN");
    for (std::size_t k = 0; k < n; ++k)
        if (!fuzz::same_bits(whole.data()[k], banded.data()[k]))
            fuzz::fail("affine rows depend on their band");

    // The same pixels one by one: centres as PixelGrid makes them.
    const std::vector<std::vector<double>> px = fuzz::grid_pixels(ny, nx, u0, v0, J);
    DistortedHint hint;
    const PolygonDistorted poly(rings, hint);
    const std::vector<double> plain = distorted(poly, px);

    // Out in place of the centres' u: the same bits.
    {
        std::vector<double> u = px[0];
        std::vector<unsigned char> scratch(poly.scratch_bytes());
        const double *in[6] = {u.data(),     px[1].data(), px[2].data(),
                               px[3].data(), px[4].data(), px[5].data()};
        poly.frac(in, u.data(), n, scratch.data());
        for (std::size_t k = 0; k < n; ++k)
            if (!fuzz::same_bits(u[k], plain[k]))
                fuzz::fail("per-pixel path differs with out equal to u");
    }

    // An index over a box about the first pixel alone (the package's is
    // over a sample of the pixels): the others meet the edges beyond it.
    DistortedHint part;
    part.u0 = part.u1 = px[0][0];
    part.v0 = part.v1 = px[1][0];
    part.pixel =
        0.5 * std::max(std::fabs(J[0]) + std::fabs(J[1]), std::fabs(J[2]) + std::fabs(J[3]));
    part.pixels = n;
    const PolygonDistorted hinted_poly(rings, part);
    const std::vector<double> hinted = distorted(hinted_poly, px);

    bool calm = moderate(u0, 0x1p20) && moderate(v0, 0x1p20);
    for (double v : x) calm = calm && std::fabs(v) <= 0x1p20;
    for (double v : y) calm = calm && std::fabs(v) <= 0x1p20;
    const double m = std::max(std::max(std::fabs(J[0]), std::fabs(J[1])),
                              std::max(std::fabs(J[2]), std::fabs(J[3])));
    const double det = J[0] * J[3] - J[1] * J[2];
    calm = calm && m >= 0x1p-10 && m <= 0x1p10 && std::fabs(det) >= m * m * 0x1p-10;
    // The per-pixel path gets rounded centres: a rounding of the centre moves
    // the pixel by up to |J^-1| times as much in its own frame.
    double cm = 0.0;
    for (std::size_t k = 0; k < n; ++k)
        cm = std::max(cm, std::max(std::fabs(px[0][k]), std::fabs(px[1][k])));
    calm = calm && 4.0 * cm * 0x1p-53 * (2.0 * m / std::fabs(det)) <= 1e-11;
    if (calm) {
        for (int check = 1; check <= 2; ++check) {
            hint.check = check;
            const std::vector<double> routed = distorted(PolygonDistorted(rings, hint), px);
            for (std::size_t k = 0; k < n; ++k)
                if (!(std::fabs(routed[k] - plain[k]) <= 1e-9))
                    fuzz::fail("the per-pixel path's routes disagree");
        }
        for (std::size_t k = 0; k < n; ++k)
            if (!(std::fabs(whole.data()[k] - plain[k]) <= 1e-9))
                fuzz::fail("affine and per-pixel paths disagree");
        for (std::size_t k = 0; k < n; ++k)
            if (!(std::fabs(hinted[k] - plain[k]) <= 1e-9))
                fuzz::fail("a partial index changes the per-pixel path");

        // A region inside the grid: its area, pixel by pixel and as one pixel.
        bool inside = !x.empty();
        for (std::size_t k = 0; k < x.size() && inside; ++k) {
            const double du = x[k] - u0, dv = y[k] - v0;
            const double X = (J[3] * du - J[1] * dv) / det, Y = (J[0] * dv - J[2] * du) / det;
            inside = X >= 0.0 && X <= static_cast<double>(nx) - 1.0 && Y >= 0.0 &&
                     Y <= static_cast<double>(ny) - 1.0;
        }
        if (inside) {
            double sum = 0.0;
            for (std::size_t k = 0; k < n; ++k) sum += whole.data()[k];
            const double s = static_cast<double>(std::max(nx, ny) + 2);
            const double cx = (static_cast<double>(nx) - 1.0) / 2,
                         cy = (static_cast<double>(ny) - 1.0) / 2;
            const std::vector<std::vector<double>> big = {{u0 + J[0] * cx + J[1] * cy},
                                                          {v0 + J[2] * cx + J[3] * cy},
                                                          {J[0] * s},
                                                          {J[1] * s},
                                                          {J[2] * s},
                                                          {J[3] * s}};
            const double area = distorted(poly, big)[0] * (s * s);
            if (!(std::fabs(sum - area) <= 1e-9 * (1.0 + area)))
                fuzz::fail("the fractions do not add up to the area");
        }
    }

    // Free pixels, any values at all.
    const std::size_t free_n = b.count(4);
    std::vector<std::vector<double>> fp(6, std::vector<double>(free_n));
    for (std::size_t k = 0; k < free_n; ++k)
        for (int q = 0; q < 6; ++q) fp[q][k] = b.real();
    if (free_n) {
        distorted(poly, fp);
        distorted(hinted_poly, fp);
        for (int check = 1; check <= 2; ++check) {
            hint.check = check;
            distorted(PolygonDistorted(rings, hint), fp);
        }
    }
    return 0;
}
