// What the derivative kernel's sources share (grad.h): a pixel frame, the
// pieces' terms, the index of pieces for pixels of their own.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "kernels/grad/active.h"
#include "kernels/grad/grad.h"
#include "kernels/shapes/conic.h"

namespace fenwok {
namespace grad {

// A pixel frame: w = o + J (P - (1/2, 1/2)), cells [j, j+1) x [i, i+1) for
// 0 <= i < ny, 0 <= j < nx, cell (i, j) being pixel base + i nx + j, centred
// at o + J (j, i). An affine grid is one frame; a pixel of its own is one
// of a single cell.
struct Frame {
    double ou = 0.0, ov = 0.0;
    double J[4] = {1.0, 0.0, 0.0, 1.0}, Ji[4] = {1.0, 0.0, 0.0, 1.0};
    double inv_area = 1.0;  // 1 / |det J|
    std::size_t ny = 0, nx = 0;
    std::int64_t base = 0;
    bool ok = false;

    Frame() = default;
    Frame(double u0, double v0, const double j[4], std::size_t rows, std::size_t cols,
          std::int64_t first)
        : ou(u0), ov(v0), ny(rows), nx(cols), base(first) {
        for (int k = 0; k < 4; ++k) J[k] = j[k];
        const double det = J[0] * J[3] - J[1] * J[2];
        const double big = std::fmax(std::fmax(std::fabs(J[0]), std::fabs(J[1])),
                                     std::fmax(std::fabs(J[2]), std::fabs(J[3])));
        // Zero area, as the coverage counts it: below 2^-500 of the largest entry's square.
        ok = std::isfinite(det) && std::isfinite(u0) && std::isfinite(v0) &&
             std::fabs(det) > 0x1p-500 * big * big;
        if (!ok) return;
        Ji[0] = J[3] / det, Ji[1] = -J[1] / det, Ji[2] = -J[2] / det, Ji[3] = J[0] / det;
        inv_area = 1.0 / std::fabs(det);
        ok = std::isfinite(inv_area) && std::isfinite(Ji[0] + Ji[1] + Ji[2] + Ji[3]);
    }
    void to_pixel(double u, double v, double &X, double &Y) const {
        const DD du = two_sum(u, -ou), dv = two_sum(v, -ov);
        X = (Ji[0] * du.hi + Ji[1] * dv.hi) + (Ji[0] * du.lo + Ji[1] * dv.lo) + 0.5;
        Y = (Ji[2] * du.hi + Ji[3] * dv.hi) + (Ji[2] * du.lo + Ji[3] * dv.lo) + 0.5;
    }
};

// A piece's terms, their signs applied: kinds are the Basis values, and
// for ring edges the vertices at either end (cu, cv their velocity).
enum : std::int32_t { kVertexA = 6, kVertexB = 7 };
struct PieceTerm {
    std::int64_t row;
    std::int32_t kind;
    double coef, cu, cv;
};

// The pieces in a uniform grid of world cells, for pixels of their own:
// cell (r, c) lists ids[start[r gx + c] .. start[r gx + c + 1]), ascending.
struct PieceGrid {
    double u0 = 0.0, v0 = 0.0, inv = 1.0;
    std::size_t gx = 1, gy = 1;
    std::vector<std::uint32_t> start, ids;
    std::vector<std::uint32_t> always;  // pieces near every pixel
    std::size_t col(double u) const { return clamp_cell(u - u0, gx); }
    std::size_t row(double v) const { return clamp_cell(v - v0, gy); }

private:
    std::size_t clamp_cell(double d, std::size_t n) const {
        const double c = d * inv;
        if (!(c > 0.0)) return 0;
        if (!(c < static_cast<double>(n - 1))) return n - 1;
        return static_cast<std::size_t>(c);
    }
};

struct Gradient::Impl {
    double box[4] = {0.0, 0.0, 0.0, 0.0};
    std::vector<PieceTerm> terms;
    std::vector<std::size_t> term_start;  // pieces + 1
    // An affine grid's frame and its conics (per primitive, rims only).
    Frame frame;
    std::vector<Conic> conics;
    // Pixels of their own.
    Pixels px;
    PieceGrid index;
};

}  // namespace grad
}  // namespace fenwok
