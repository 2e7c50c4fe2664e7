// Exact derivatives of a composed shape's coverage with respect to its
// parameters.
//
// Where each part lives (src/kernels/grad/):
//   grad.h        this interface, and the method
//   active.{h,cpp} the active boundary: the pieces of the primitives'
//                 boundaries across which the shape changes, with its side
//   cells.cpp     the pieces cut into the pixels: an affine grid's cells,
//                 or each pixel's own cell found through an index
//   assemble.cpp  the records' values per row: entries of the rows
//
// The method. Moving a boundary by a velocity field V changes the area it
// encloses inside a pixel by the integral, along the part of the boundary
// inside the pixel, of V . n ds (n the outward normal), and the pixel's
// fraction by that over the pixel's area |det J|. For a boundary traversed
// with the inside on its left, V . n ds = V x dw (x the two-dimensional
// cross product, dw the step along it), so every derivative is a line
// integral of V x dw over the pixel's pieces of the active boundary. No
// coverage sweep is needed: only the boundary, cut at the pixels' sides.
//
// A piece's integrals in closed form, between its ends w0 and w1 in one
// pixel (q the pixel's world centre, dw = w1 - w0, r = w - q):
//   translation along u, v (V = e_u, e_v):   dw_v and -dw_u
//   rotation about q (V = R90 r):            -(|r1|^2 - |r0|^2) / 2 = -dw . (r0 + r1) / 2,
//                                            an exact differential, so the same for arcs
//   scaling about q (V = r):                 integral of r x dw = r0 x dw on a segment; on
//                                            an arc traversed with its rim's inside on the
//                                            left, 2 A more, A the area between the arc and
//                                            its chord (the closed path arc + chord back
//                                            encloses it counter-clockwise)
// and about any other centre c (r' = r + q - c):
//   rotation(c) = rotation(q) - (q - c) . dw,   scaling(c) = scaling(q) + (q - c) x dw.
// A rim w = c + M e(t), e(t) = (cos t, sin t), M = R(angle) diag(a, b):
//   dw/da = R(angle) (cos t, 0), dw = R(angle) (-a sin t, b cos t) dt, their cross
//   product b cos^2 t dt; dw/db likewise gives a sin^2 t dt. With
//   dt = t1 - t0 and C = integral of cos 2t dt = (sin 2t1 - sin 2t0) / 2
//   = cos(t0 + t1) sin(t1 - t0):
//     d/da = b (dt + C) / 2,   d/db = a (dt - C) / 2,   a disk's radius R: R dt;
//   the angle is the rotation about the centre, the centre the translations.
// A half-plane's line turns about (u0, v0) by the angle of its normal n:
//   d angle / d nu = -nv / |n|^2, d angle / d nv = nu / |n|^2, times the rotation about (u0, v0).
// A ring edge from vertex i to vertex j, w = (1 - l) P_i + l P_j: moving
//   P_i by a moves its points by (1 - l) a, so the piece between parameters
//   l0 and l1 adds (1 - lm) (a_u dw_v - a_v dw_u), lm = (l0 + l1) / 2 (the
//   integrand is linear in l), and P_j the same with lm. A parameter that
//   moves vertices (a band's ends and width, a regular polygon's centre,
//   radius and angle, or every vertex on its own) gives each vertex its
//   velocity a; the package works them out.
//
// Pieces cross many pixels: each is walked through the cells of the
// pixel frame (half-open cells [j, j+1) x [i, i+1), so that a boundary
// along a pixel's side belongs to the pixel above or right of it: the
// one-sided derivative for the boundary moving into that pixel). A piece's
// cuts are found exactly for segments (the parameter of each side it
// crosses) and in double-double for arcs (the rim's points on each row and
// column of the cells it spans, conic.h), so that the pieces of a pixel
// add up, along the boundary, to the whole piece.

#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "kernels/polygon/polygon.h"

namespace fenwok {
namespace grad {

// What a row of the output is the derivative by. A term adds coef times
// one integral of a piece to row `row`: the translations, the rotation and
// the scaling about (cu, cv), and for rims the parameter's sweep dt and
// the integral C of cos 2t (see above).
enum Basis : std::int32_t { kShiftU = 0, kShiftV = 1, kTurn = 2, kGrow = 3, kSweep = 4, kCos2 = 5 };

struct Term {
    std::int64_t row;
    std::int32_t basis;
    double coef, cu, cv;
};

// A vertex moves by (du, dv) per unit of row `row`'s parameter.
struct VertexTerm {
    std::int64_t row;
    double du, dv;
};

// Group 0 of `term` applies to every piece (the whole shape's parameters),
// group 1 + p to primitive p's pieces: term[term_start[g] .. term_start[g +
// 1]). Vertex k (an index into the rings' arrays) moves by
// vertex[vertex_start[k] .. vertex_start[k + 1]). Rows are below `rows`.
struct Terms {
    const Term *term = nullptr;
    const std::size_t *term_start = nullptr;  // prims + 2 entries
    const VertexTerm *vertex = nullptr;
    const std::size_t *vertex_start = nullptr;  // vertices + 1 entries
    std::size_t vertices = 0;
    std::size_t rows = 0;
};

// An affine grid: pixel (i, j) centred at u0 + J (j, i) (J row-major:
// dudx, dudy, dvdx, dvdy), ny x nx pixels.
struct AffineGrid {
    double u0 = 0.0, v0 = 0.0;
    double J[4] = {1.0, 0.0, 0.0, 1.0};
    std::size_t ny = 0, nx = 0;
};

// Pixels of their own: u, v, dudx, dudy, dvdx, dvdy, each n doubles or one
// value for every pixel (data null).
struct Pixels {
    const double *data[6] = {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    double value[6] = {0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
    std::size_t n = 0;
    double at(int k, std::size_t i) const { return data[k] ? data[k][i] : value[k]; }
};

// One piece of the active boundary inside one pixel: its integrals divided
// by the pixel's |det J|, along the piece's increasing parameter.
struct Record {
    std::int64_t pixel;
    std::uint32_t piece;
    double qu, qv;       // the pixel's world centre
    double su, sv;       // translations: dw_v and -dw_u
    double turn, grow;   // rotation and scaling about (qu, qv)
    double sweep, cos2;  // rims: dt and C; ring edges: sweep is lm (not divided)
};

// A derivative of one pixel: rows ascend within a pixel, pixels ascend.
struct Entry {
    std::int64_t row, pixel;
    double value;
};

class Active;

// The whole computation in steps that a caller may spread over threads:
// the active boundary once (constructor), then the records of pieces or
// pixels (any split: each piece's and each pixel's records are the same
// bits however the work is cut), sorted by pixel, then their entries
// (whole pixels at a time). Exactness holds where the shape's coverage is
// exact; a pixel with a non-finite centre or Jacobian or of zero area gets
// no records (its fraction is a constant or its centre's membership).
class Gradient {
public:
    // box: the world box (u0, v0, u1, v1) of the pixels (half-planes' lines
    // are cut to it and nothing wholly outside it is considered). Throws
    // std::bad_alloc.
    Gradient(const Shape &shape, const Terms &terms, const double box[4]);
    ~Gradient();
    Gradient(const Gradient &) = delete;
    Gradient &operator=(const Gradient &) = delete;

    std::size_t pieces() const;
    std::size_t rows() const { return rows_; }

    // Affine grids: prepare once, then the records of pieces [p0, p1), in
    // piece order, each piece's along its parameter.
    void prepare(const AffineGrid &grid);
    void piece_records(std::size_t p0, std::size_t p1, std::vector<Record> &out) const;

    // Pixels of their own: index the pieces once (typical: a typical
    // pixel's largest half-extent, <= 0 for unknown), then the records of
    // pixels [k0, k1), in pixel order.
    void index(const Pixels &px, double typical);
    void pixel_records(std::size_t k0, std::size_t k1, std::vector<Record> &out) const;

    // The entries of records that are in pixel order and hold whole pixels.
    void entries(const Record *rec, std::size_t n, std::vector<Entry> &out) const;

    // The active boundary (tests: the pieces' ends).
    const Active &active() const { return *active_; }

private:
    struct Impl;
    std::unique_ptr<Active> active_;
    std::unique_ptr<Impl> impl_;
    std::size_t rows_ = 0;
};

// Records in pixel order, those of one pixel in their given order.
void sort_by_pixel(std::vector<Record> &rec);

// The world box of an affine grid's pixels, a pixel wider on every side:
// the box the grid's Gradient takes.
void grid_box(const AffineGrid &grid, double box[4]);

}  // namespace grad
}  // namespace fenwok
