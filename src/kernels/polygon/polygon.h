// Exact polygon coverage of parallelogram pixels.
//
// Where each part lives (src/kernels/polygon/):
//   polygon.h     this interface, and the method
//   clip.h        clipping in double-double, the scaled Jacobian
//   edges.{h,cpp} the rings' edges, the index by height (a point's parity),
//                 the uniform grid of the distorted path
//   strips.h      what both paths share to integrate strips
//   scratch.h     scratch memory carved into arrays
//   stores.h      the streaming stores of the output (stores-inl.h, stores.cpp:
//                 Highway, dispatched)
//   lookup.h      the per-pixel path's look-up, a vector of pixels at a time
//                 (lookup-inl.h, lookup.cpp: Highway, dispatched)
//   affine.cpp    the affine grid, and the rounding bound
//   distorted.cpp pixels of their own
// The double-double kit and the exact orientation are src/kernels/dd.h and
// orient.h.
//
// The region is the even-odd region of a set of rings in the world frame:
// a point is inside when a ray from it crosses the rings an odd number of
// times, so holes need no orientation and rings may touch, cross themselves
// and cross each other. A pixel's result is the exact fraction of its
// parallelogram inside the region, in [0, 1] (affine.cpp derives the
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
//
// The method.
//
// Even-odd by strips. Between two heights at which no edge starts, ends or
// crosses another, the edges that span the strip keep their order along x,
// and the odd region is what lies between the first and the second, the
// third and the fourth, and so on, after the parity of what lies left of
// them. The area of the odd region in a strip is therefore an alternating
// sum of the areas right of each edge. No edge needs an orientation or a
// splitting beforehand: coincident edges cancel, touching rings need
// nothing, and crossings split a strip where the order of two neighbours
// at its bottom and at its top differ.
//
// Affine grid. The rings are carried into the pixel frame (origin at the
// grid's corner, so that cell j of row i is [j, j+1] x [i, i+1]) and clipped
// to the grid in double-double arithmetic: a Sutherland-Hodgman clip
// against the convex grid keeps every winding number inside it, so the
// even-odd region there is unchanged, and nothing of the rings outside the
// grid costs anything later. Each row then finds its strips among the edge
// pieces that reach into it and accumulates, cell by cell, the signed area
// right of each piece (acc) and the full cover it adds to every cell right
// of it (cov), as exact-area scanline rasterisers do. A cell that no piece
// enters is wholly inside or outside, so the running cover there is an
// integer: it is rounded to 0 or 1 and the run of such cells is filled.
// Rows are independent: a row's bits do not depend on how rows are banded.
//
// Distorted pixels. A uniform grid indexes the edges (world frame). A pixel
// whose bounding box meets only cells without edges takes their parity; the
// others are computed in their own frame, where the pixel is the unit cell:
// the edges of the cells it meets are carried there (double-double) and
// clipped to it, and the strips of the cell are integrated from one point
// of known parity: the pixel centre, or another point of the pixel when an
// edge passes within 2^-40 of it, whose parity comes from the exact
// crossing rule in the world frame. The distance makes the world's answer
// and the cell's geometry agree. (Should every candidate point be that
// close to an edge, the pixel is computed from all the rings, clipped to
// it like the affine grid is.)
//
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace fenwok {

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

// A composed shape: primitives, and the boolean expression over their sets.
enum PrimitiveKind : int {
    kDisk = 0,       // p: uc vc r, the closed disk
    kEllipse = 1,    // p: uc vc a b angle, the closed ellipse (semi-axis a along angle)
    kHalfPlane = 2,  // p: u0 v0 nu nv, the open side nu (U - u0) + nv (V - v0) > 0
    kRingSet = 3,    // rings: their even-odd region
};

struct Primitive {
    PrimitiveKind kind = kRingSet;
    double p[5] = {0.0, 0.0, 0.0, 0.0, 0.0};
    Rings rings{nullptr, nullptr, nullptr, 0};
};

// Nodes of the expression, node 0 its root: op 0 a leaf (leaf[k] its
// primitive), 1 a union, 2 an intersection, 3 a parity (symmetric
// difference) of the nodes whose parent is k; negated[k] complements node
// k. The parameters are finite (the package checks them), radii and
// semi-axes >= 0, normals not (0, 0).
struct Shape {
    const Primitive *prims = nullptr;
    std::size_t count = 0;
    const int *op = nullptr, *parent = nullptr, *leaf = nullptr;
    const unsigned char *negated = nullptr;
    std::size_t nodes = 0;
};

// An affine grid of ny x nx pixels: pixel (i, j) has its pixel-frame centre
// at (x, y) = (j, i) and its world centre at u = u0 + dudx*x + dudy*y,
// v = v0 + dvdx*x + dvdy*y. The constructor carries the rings into the
// pixel frame and clips them to the grid (it may throw std::bad_alloc);
// rows() then fills any band of rows, the same bits however the rows are
// banded.
class ArcRows;

class PolygonAffine {
public:
    PolygonAffine(const Rings &rings, double u0, double v0, double dudx, double dudy, double dvdx,
                  double dvdy, std::size_t ny, std::size_t nx);
    // The same for a composed shape; with `arcs` (built on the same grid
    // for a shape whose primitives are this one's from the second on: a
    // segment's seg & within, arcs of within), the rims' positions at the
    // rows' sides come from it: the same bits, computed once for many shapes.
    PolygonAffine(const Shape &shape, double u0, double v0, double dudx, double dudy, double dvdx,
                  double dvdy, std::size_t ny, std::size_t nx, const ArcRows *arcs = nullptr);
    ~PolygonAffine();
    PolygonAffine(const PolygonAffine &) = delete;
    PolygonAffine &operator=(const PolygonAffine &) = delete;

    // Bytes of scratch memory one band needs (any alignment of at least 8).
    std::size_t scratch_bytes() const;
    // Rows [i0, i1) into out (row i0's first element, rows of nx doubles).
    void rows(std::size_t i0, std::size_t i1, double *out, void *scratch) const;
    // Their cells [j0, j1) only, into rows of j1 - j0 doubles: the bits the
    // whole rows have there.
    void window(std::size_t i0, std::size_t i1, std::size_t j0, std::size_t j1, double *out,
                void *scratch) const;

private:
    friend class ArcRows;
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The positions of a shape's rims at the sides of an affine grid's rows
// (affine.cpp), for the PolygonAffine of shapes that hold its primitives
// after one of their own. Read-only once built: shared by every worker.
class ArcRows {
public:
    ArcRows(const Shape &shape, double u0, double v0, double dudx, double dudy, double dvdx,
            double dvdy, std::size_t ny, std::size_t nx);
    ~ArcRows();
    ArcRows(const ArcRows &) = delete;
    ArcRows &operator=(const ArcRows &) = delete;
    struct Arc;
    const std::vector<Arc> &arcs() const { return *arcs_; }

private:
    friend class PolygonAffine;
    // Whether `shape` on that grid is a primitive without a rim followed by
    // this one's primitives: its other pieces are then this one's.
    bool fits(const Shape &shape, double u0, double v0, const double J[4], std::size_t ny,
              std::size_t nx) const;
    std::unique_ptr<PolygonAffine> within_;
    std::unique_ptr<std::vector<Arc>> arcs_;
    std::vector<std::int32_t> live_;  // live_[i]: the pieces that reach into row i
    std::size_t count_;               // the shape's primitives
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
    // comes near, 2 also computes every pixel by its slow exact route (the
    // composed shapes: 1 computes every pixel in its own cell).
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

// The same for a composed shape: pixels of their own, each the exact
// fraction inside the shape (a pixel of zero area: its centre's value under
// each primitive's own rule).
class ShapeDistorted {
public:
    ShapeDistorted(const Shape &shape, const DistortedHint &hint = DistortedHint());
    ~ShapeDistorted();
    ShapeDistorted(const ShapeDistorted &) = delete;
    ShapeDistorted &operator=(const ShapeDistorted &) = delete;

    std::size_t scratch_bytes() const;
    void frac(const double *const px[6], double *out, std::size_t n, void *scratch) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace fenwok
