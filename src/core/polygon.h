// Exact polygon coverage of parallelogram pixels.
//
// The region is the even-odd region of a set of rings in the world frame:
// a point is inside when a ray from it crosses the rings an odd number of
// times, so holes need no orientation and rings may touch, cross themselves
// and cross each other. A pixel's result is the exact fraction of its
// parallelogram inside the region, in [0, 1] (polygon.cpp derives the
// rounding bound).
//
// Pixels: a pixel with a non-finite centre or Jacobian gets 0. A pixel of
// zero area gets its centre's value under the exact form of
// poly_grid_contains' rule: inside when an odd number of edges cross the
// horizontal line through it (half-open in y, the lower end excluded)
// strictly left of it. A Jacobian whose determinant is below 2^-500 of the
// square of its largest entry counts as of zero area.
//
// Exactness holds for vertices, centres and Jacobian entries of magnitude
// at most 2^500 (or 0) and at least 2^-500; beyond that results stay in
// [0, 1] and are never NaN.
#pragma once

#include <cstddef>
#include <memory>

namespace fenwok_core {

// Ring r has the vertices (x[k], y[k]), k = start[r] .. start[r + 1] - 1
// (start has count + 1 entries), and is closed by the edge from its last
// vertex back to its first. Vertices are finite. A ring of fewer than
// three distinct vertices adds nothing; a closing vertex that repeats the
// first changes nothing.
struct Rings {
    const double *x, *y;
    const std::size_t *start;
    std::size_t count;
};

// An affine grid of ny x nx pixels: pixel (i, j) has its pixel-frame centre
// at (x, y) = (j, i) and its world centre at u = u0 + dudx*x + dudy*y,
// v = v0 + dvdx*x + dvdy*y. The constructor carries the rings into the
// pixel frame and clips them to the grid (it may throw std::bad_alloc);
// rows() then fills any band of rows, the same bits however the rows are
// banded.
class PolygonAffine {
public:
    PolygonAffine(const Rings &rings, double u0, double v0, double dudx, double dudy, double dvdx,
                  double dvdy, std::size_t ny, std::size_t nx);
    ~PolygonAffine();
    PolygonAffine(const PolygonAffine &) = delete;
    PolygonAffine &operator=(const PolygonAffine &) = delete;

    // Bytes of scratch memory one band needs (any alignment of at least 8).
    std::size_t scratch_bytes() const;
    // Rows [i0, i1) into out (row i0's first element, rows of nx doubles).
    void rows(std::size_t i0, std::size_t i1, double *out, void *scratch) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Where the pixels of the calls will lie, for the edge index: a world box
// that holds them (u0 > u1: unknown), the typical pixel size (its largest
// half-extent; <= 0: unknown) and how many there are (a large call affords
// a finer index). Pixels outside the box are still exact, only slower.
struct DistortedHint {
    double u0 = 1.0, v0 = 1.0, u1 = 0.0, v1 = 0.0;
    double pixel = 0.0;
    std::size_t pixels = 0;
    // Tests only: 1 skips the index's shortcut for pixels that no edge
    // comes near, 2 also computes every pixel by its slow exact route.
    int check = 0;
};

// Pixels of their own: px = {u, v, dudx, dudy, dvdx, dvdy}, n doubles
// each. The constructor indexes the edges (it may throw std::bad_alloc);
// frac() is pure: it reads px[.][0 .. n), writes out[0 .. n) (out may be
// one of the inputs) and uses only `scratch`.
class PolygonDistorted {
public:
    explicit PolygonDistorted(const Rings &rings, const DistortedHint &hint = DistortedHint());
    ~PolygonDistorted();
    PolygonDistorted(const PolygonDistorted &) = delete;
    PolygonDistorted &operator=(const PolygonDistorted &) = delete;

    std::size_t scratch_bytes() const;
    void frac(const double *const px[6], double *out, std::size_t n, void *scratch) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace fenwok_core
