// Segmented mirrors: each segment's coverage as a sparse row, and the phase
// of per-segment polynomials over those rows (segments.cpp).
//
// A row is the coverage of one shape on a window of an affine grid, with
// the bits the whole grid has there (PolygonAffine::window), kept where it
// is not 0. A segment of one primitive is merged with the common shape
// `within` (the obscuration, the spiders) in place of building seg & within
// in Python for each of hundreds of segments.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "kernels/polygon/polygon.h"

namespace fenwok {

// A composed shape that owns its arrays (the rings stay the caller's).
struct ShapeStore {
    std::vector<Primitive> prims;
    std::vector<int> op, parent, leaf;
    std::vector<unsigned char> negated;
    Shape view() const {
        return {prims.data(), prims.size(),   op.data(), parent.data(),
                leaf.data(),  negated.data(), op.size()};
    }
};

// seg & within for a segment of one primitive (a leaf root, possibly
// negated), the nodes as the package lays the intersection out: the root,
// the segment's leaf (primitive 0), then within's nodes with its
// primitives after it. With `flatten` (within an intersection itself, not
// negated) within's operands become the root's and its own root is left
// out. False when seg is not one leaf.
bool merge_and(const Shape &seg, const Shape &within, bool flatten, ShapeStore &out);

// Rows [i0, i1) and columns [j0, j1) of an ny x nx grid.
struct GridWindow {
    std::size_t i0 = 0, i1 = 0, j0 = 0, j1 = 0;
    bool empty() const { return !(i0 < i1 && j0 < j1); }
    std::size_t size() const { return empty() ? 0 : (i1 - i0) * (j1 - j0); }
};

// Reusable memory of one worker for sparse_window.
struct WindowScratch {
    std::vector<double> values;
    std::vector<std::max_align_t> sweep;
};

// The shape's coverage on window w of the affine grid g = (u0, v0, dudx,
// dudy, dvdx, dvdy) into s.values (row-major over the window); returns
// how many of them are not 0. `arcs`: within's rims on the grid, for a
// shape merged by merge_and. (May throw std::bad_alloc.)
std::size_t window_coverage(const Shape &shape, const double g[6], std::size_t ny, std::size_t nx,
                            const GridWindow &w, WindowScratch &s, const ArcRows *arcs = nullptr);

// The values that window_coverage left in s, where not 0: their pixels'
// row-major indices in the whole grid into index, the values into value
// (room for the count it returned).
void window_nonzeros(const GridWindow &w, std::size_t nx, const WindowScratch &s,
                     std::int64_t *index, double *value);

// K sparse rows in compressed form: row k's entries are e = indptr[k] ..
// indptr[k + 1] - 1, in pixel indices[e] with value data[e].
struct SparseRows {
    const std::int64_t *indptr, *indices;
    const double *data;
    std::size_t rows;
};

// Per-segment polynomials: P_k(x, y) = sum_m poly[k M + m] x^ex[m] y^ey[m],
// evaluated at a pixel's centre in segment k's frame, x = (u - cu_k) s_k,
// y = (v - cv_k) s_k with (cu_k, cv_k) = centres[2k], centres[2k + 1] and
// s_k = inv_radius[k].
struct SegmentTerms {
    const double *poly;
    const std::int64_t *ex, *ey;
    std::size_t monomials;
    const double *centres, *inv_radius;
};

// Pixel centres: the affine grid's (pixel p = i nx + j at u = g0 + g2 j +
// g3 i, v = g1 + g4 j + g5 i, as the package's grid arrays hold them) when
// g is given, else arrays u and v.
struct PixelCentres {
    const double *g = nullptr;
    const double *u = nullptr, *v = nullptr;
    std::size_t nx = 0, pixels = 0;
};

// out[p] += sum over the rows k holding p of S[k, p] P_k at pixel p. False,
// out then partly written, when the rows are not well formed (indptr
// negative or decreasing, a pixel index outside [0, pixels)) or an exponent
// is negative or above 64. indptr[rows] must not pass the entries given.
bool segment_phase(const SparseRows &S, const SegmentTerms &terms, const PixelCentres &at,
                   double *out);

}  // namespace fenwok
