// Exact polygon coverage on an affine grid (PolygonAffine, polygon.h): the
// rings carried into the pixel frame and clipped to the grid once, then each
// row rasterised exactly, strip by strip.
//
// Map:
//   floor_int, trunc_int, integer_part   integers of doubles and double-doubles
//   GridPiece, RowPos, LivePiece, FlatCells               a clipped edge piece, a position along
//                                        a row, a piece in the current row, the
//                                        cells of a flat piece
//   PieceSink, ToPixelFrame              the stages that make the pieces
//   Impl (constructor)                   the clip, the pieces by height
//   Impl::position                       a piece's x at a height (the bound below)
//   Impl::walk, add                      a piece through the cells it crosses
//   Impl::raster_rows, strip, emit       rows, their strips, their output
//   Impl::centre_rows                    a singular Jacobian: the centres' parity
// The oracles: tests/polygon_reference.py (exact rational arithmetic),
// tests/test_polygon.py, fuzz/polygon.cpp (against the per-pixel path).
//
// Rounding bound (affine grid, and the distorted cell with W = 1). Let
// u = 2^-53 and s a piece's slope, in cells per row. Every piece endpoint
// is its exact position rounded once from double-double after the exact
// subtraction of its cell index. A piece's x at a strip boundary
// (position()) comes from its row offset and slope through an exact
// product and a few roundings of terms no larger than its run across the
// row: within 10u max(1, |s|) cells of the exact edge, whatever the grid's
// width or the piece's length. The polyline that a cell then integrates
// (the pieces between those positions, split at cell sides) lies that far
// from the exact edges along x, so the area between them within one cell
// is at most 10u (a flat piece's x error spread over its height in the
// cell, 1/|s|). The rest is rounding in cell-local terms of size <= 1:
// each side crossing height and each contribution dy (1 - (xa + xb)/2)
// costs a few u, the sums one more each. A cell takes its value as
// run + acc: acc sums its own sub-segments, run the covers dy of the L
// sub-segments since the last cell that no piece entered. So a cell is
// within (20k + 4L)u of its exact fraction, where k counts the pieces that
// cross it and L the sub-segments of the cells left of it in its run of
// entered cells. A pixel crossed once by a steep edge: <= 28u = 3.1e-15; a
// run of r cells crossed by one nearly horizontal edge reaches 1e-12 near
// r = 2000. The bound does not grow with the grid's width or with the
// distance of the vertices: those enter only through double-double
// arithmetic (relative error 2^-104 of coordinates up to 2^500). Strips are
// split at crossings computed in double; a crossing misplaced by rounding
// swaps two pieces within u of each other over a height <= u: a further
// 2u^2, nothing. Which cells a piece enters is decided from the same
// positions, exact enough for pieces of up to 2^30 cells a row; a flatter
// piece marks the cells between its exact ends in each row, lest a cell
// that it half covers be taken for one wholly inside or outside.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "kernels/config.h"
#include "kernels/dd.h"
#include "kernels/disk_call.h"
#include "kernels/polygon/clip.h"
#include "kernels/polygon/edges.h"
#include "kernels/polygon/polygon.h"
#include "kernels/polygon/scratch.h"
#include "kernels/polygon/stores.h"
#include "kernels/polygon/strips.h"
#include "kernels/shapes/conic.h"
#include "kernels/shapes/crossings.h"
#include "kernels/shapes/expr.h"
#include "kernels/shapes/members.h"

namespace fenwok {
using namespace polygon;
using shapes::Members;

namespace {

// floor and trunc by the integer conversion, which baseline x86-64 has in
// one instruction where it lacks a rounding one; a double of magnitude
// 2^52 or more is an integer already (NaN passes through).
inline double floor_int(double x) {
    if (!(std::fabs(x) < 0x1p52)) return x;
    const double t = static_cast<double>(static_cast<std::int64_t>(x));
    return t - static_cast<double>(t > x);  // no branch: x's sign is anyone's guess
}
inline double trunc_int(double x) {
    if (!(std::fabs(x) < 0x1p52)) return x;
    return static_cast<double>(static_cast<std::int64_t>(x));
}

constexpr std::uint32_t kNoCurve = 0xFFFFFFFFu;

// A piece of a boundary in the corner pixel frame, ylo < yhi, with ylo =
// yi + yf split into an integer and an offset in [0, 1]. A segment (a
// clipped ring's edge): x(Y) = xlo + (Y - ylo) * slope, xlo = xi + xf. An
// arc: a quarter of a rim (conics[curve]), from x = xlo at ylo to xend at
// yhi.
struct GridPiece {
    DD xlo, ylo, yhi, slope;
    double xi, xf, yi, yf;
    double sh, sl;                   // slope.hi = sh + sl, halves of 26 and 27 bits
    std::int64_t r0, r1;             // the rows it reaches into: its lower end's, its upper end's
    double t1;                       // yhi - r1 in (0, 1]
    std::uint32_t prim = 0;          // the primitive whose boundary it is
    std::uint32_t curve = kNoCurve;  // an arc's rim
    Quarter quarter = kLowerRight;   // an arc's quarter
    DD xend{0.0, 0.0};
    bool arc() const { return curve != kNoCurve; }
};

// a = ai + af with ai an integer and af in [0, 1] (rounded once).
inline void integer_part(DD a, double &ai, double &af) {
    ai = floor_int(a.hi);
    if (a.hi == ai && a.lo < 0.0) ai -= 1.0;
    af = (a.hi - ai) + a.lo;
}

// A position along a row: cell c, offset f in [0, 1) (1 only at the grid's
// right side, in its last cell).
struct RowPos {
    std::int64_t c;
    double f;
};

// A piece reaching into the current row.
struct LivePiece {
    std::uint32_t id;
    double tlo, thi;  // its span of row-local heights
    RowPos b, t;      // x at the bottom and the top of the current strip
    std::int64_t kc;  // sort key b + t: kc + kf, kf in [0, 1)
    double kf;
    std::size_t at_row;  // t was computed at height at_row + at_t
    double at_t;
    bool spanning;      // spans the current strip
    std::int8_t sigma;  // the sign it was last walked with (0: none)
    bool exact_key;     // its key is twice its middle (a segment's always is)
};

// A row number held as a double; only rows from -1 to 2^62 matter (NaN: -1).
inline std::int64_t row_index(double r) {
    if (!(r >= -1.0)) return -1;
    return r < 0x1p62 ? static_cast<std::int64_t>(r) : std::int64_t{1} << 62;
}

// A flat piece: horizontal, or of a height that rounds away in its row. It
// adds no area, but the parity differs above and below it, so the cells it
// crosses (c0 .. c1 of row `row`) are not wholly inside or outside: they are
// marked as entered, so that their cover is not rounded.
struct FlatCells {
    std::int64_t row, c0, c1;
};

// Collects the clipped rings as pieces.
struct PieceSink : RingEdges<PieceSink> {
    std::vector<GridPiece> *pieces;
    std::vector<FlatCells> *flats;
    double right;            // the grid's right side: pieces along it add nothing
    double top;              // the grid's height
    std::uint32_t prim = 0;  // the primitive of the rings
    // Marks the cells of row `row` whose inside x = xa .. xb crosses, and
    // `pad` more on each side.
    void mark(double row, DD xa, DD xb, double pad) {
        const DD lo = xa < xb ? xa : xb, hi = xa < xb ? xb : xa;
        double li, lf, hi_i, hi_f;
        integer_part(lo, li, lf);
        integer_part(hi, hi_i, hi_f);
        if (hi_f == 0.0) hi_i -= 1.0;
        li -= pad, hi_i += pad;
        const double last = right - 1.0;
        li = li >= 0.0 ? std::min(li, last) : 0.0;  // NaN: 0
        hi_i = hi_i <= last ? hi_i : last;
        if (!(hi_i >= li)) return;
        flats->push_back(
            {row_index(row), static_cast<std::int64_t>(li), static_cast<std::int64_t>(hi_i)});
    }
    // A flat piece at height y from x = xa to xb: the cells whose inside it
    // crosses, unless it lies on the side between two rows.
    void flat(DD y, DD xa, DD xb) {
        double yi, yf;
        integer_part(y, yi, yf);
        if (yf == 0.0) return;
        mark(yi, xa, xb, 0.0);
    }
    // A piece of more than 2^30 cells a row: its positions (some ulps of its
    // slope) are too coarse to tell which cells it enters, though not for
    // its area, as its height in a cell is below 2^-30 of one. Should it
    // miss a cell it crosses, that cell would be rounded to 0 or 1 as if
    // wholly inside or outside: the cells between its exact ends in each
    // row, and one more on each side, are marked as entered. (Its width in
    // the grid bounds its rows by W/2^30 + 2.)
    void mark_rows(const GridPiece &p) {
        for (std::int64_t r = std::max<std::int64_t>(p.r0, 0); r <= p.r1; ++r) {
            const double y = static_cast<double>(r);
            if (!(y < top)) break;
            const DD yb = r == p.r0 ? p.ylo : dd(y), yt = r == p.r1 ? p.yhi : dd(y + 1.0);
            mark(y, p.xlo + (yb - p.ylo) * p.slope, p.xlo + (yt - p.ylo) * p.slope, 1.0);
        }
    }

    void edge(const PointDD &p, const PointDD &q) {
        if (p.y == q.y) return flat(p.y, p.x, q.x);
        const PointDD &lo = p.y < q.y ? p : q, &hi = p.y < q.y ? q : p;
        if (lo.x == dd(right) && hi.x == dd(right)) return;
        const DD dy = hi.y - lo.y, dx = hi.x - lo.x;
        // A piece this flat covers less than 2^-600 of a cell per cell it
        // crosses (its slope would overflow): flat at both of its ends.
        if (!(dy.hi >= 0x1p-600 * std::max(1.0, std::fabs(dx.hi)))) {
            flat(lo.y, lo.x, hi.x);
            return flat(hi.y, lo.x, hi.x);
        }
        GridPiece piece{lo.x, lo.y, hi.y, dx / dy, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0, 0, 1.0};
        integer_part(piece.xlo, piece.xi, piece.xf);
        integer_part(piece.ylo, piece.yi, piece.yf);
        split(piece.slope.hi, piece.sh, piece.sl);
        // The grid's rows are [i, i + 1]: rows yi .. ceil(yhi) - 1.
        double hi_i, hi_f;
        integer_part(piece.yhi, hi_i, hi_f);
        if (hi_f == 0.0) hi_i -= 1.0, hi_f = 1.0;
        piece.r0 = row_index(piece.yi);
        piece.r1 = row_index(hi_i);
        piece.t1 = hi_f;
        // Within one row and of a height that rounds away there: flat.
        if (piece.r0 == piece.r1 && !(piece.yf < piece.t1)) return flat(lo.y, lo.x, hi.x);
        if (!(std::fabs(piece.slope.hi) < 0x1p30)) mark_rows(piece);
        piece.prim = prim;
        pieces->push_back(piece);
    }
};

// World offsets carried into the corner pixel frame, then on to the next stage.
template <class Next>
struct ToPixelFrame {
    const ScaledJacobian &J;
    double u0, v0;
    Next &next;
    void push(const PointDD &p) {
        DD x, y;
        J.inverse(p.x - dd(u0), p.y - dd(v0), x, y);
        next.push({x + dd(0.5), y + dd(0.5)});
    }
    void close() { next.close(); }
};

}  // namespace

namespace {

// The pieces of a rim in the corner pixel frame: its four quarters, those
// that reach into rows [0, H).
void rim_pieces(const Conic &c, std::uint32_t prim, std::uint32_t curve, double H,
                std::vector<GridPiece> &out) {
    const Conic::Extremes x = c.extremes();
    const DD x_bottom = c.x_at(x.y_bottom, true), x_top = c.x_at(x.y_top, true);
    struct Q {
        Quarter q;
        DD ylo, yhi, xlo, xhi;
    };
    const Q quarters[4] = {{kLowerRight, x.y_bottom, x.y_right, x_bottom, x.x_right},
                           {kUpperRight, x.y_right, x.y_top, x.x_right, x_top},
                           {kUpperLeft, x.y_left, x.y_top, x.x_left, x_top},
                           {kLowerLeft, x.y_bottom, x.y_left, x_bottom, x.x_left}};
    for (const Q &q : quarters) {
        if (!(q.ylo < q.yhi) || !(q.ylo.hi < H) || !(q.yhi.hi > 0.0)) continue;
        GridPiece p{q.xlo, q.ylo, q.yhi, dd(0.0), 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0, 0, 1.0};
        integer_part(p.xlo, p.xi, p.xf);
        integer_part(p.ylo, p.yi, p.yf);
        double hi_i, hi_f;
        integer_part(p.yhi, hi_i, hi_f);
        if (hi_f == 0.0) hi_i -= 1.0, hi_f = 1.0;
        p.r0 = row_index(p.yi);
        p.r1 = row_index(hi_i);
        p.t1 = hi_f;
        if (p.r0 == p.r1 && !(p.yf < p.t1)) continue;  // of no height
        p.prim = prim;
        p.curve = curve;
        p.quarter = q.q;
        p.xend = q.xhi;
        out.push_back(p);
    }
}

// The part of the grid box [0, W] x [0, H] on the open side of a half-plane,
// as a ring in the corner pixel frame: the box clipped by the line, in
// double-double (the world's side function a . P + c of the pixel frame).
template <class Sink>
void plane_ring(const double h[4], double u0, double v0, const double J[4], double W, double H,
                Sink &sink) {
    // The normal by a power of two into [1, 2): the side is unchanged.
    const int e = std::ilogb(std::max(std::fabs(h[2]), std::fabs(h[3])));
    const double nu = std::ldexp(h[2], -e), nv = std::ldexp(h[3], -e);
    const DD cu = two_sum(u0, -h[0]), cv = two_sum(v0, -h[1]);
    const DD ax = two_prod(nu, J[0]) + two_prod(nv, J[2]);
    const DD ay = two_prod(nu, J[1]) + two_prod(nv, J[3]);
    const DD c = (cu * nu + cv * nv) - (ax + ay) * 0.5;
    const PointDD box[4] = {{dd(0.0), dd(0.0)}, {dd(W), dd(0.0)}, {dd(W), dd(H)}, {dd(0.0), dd(H)}};
    DD f[4];
    for (int k = 0; k < 4; ++k) f[k] = ax * box[k].x.hi + ay * box[k].y.hi + c;
    for (int k = 0; k < 4; ++k) {
        const int l = (k + 1) & 3;
        const bool in_k = f[k].hi > 0.0, in_l = f[l].hi > 0.0;
        if (in_k) sink.push(box[k]);
        if (in_k != in_l) {
            // Along the side from box[k] to box[l]: one coordinate moves.
            const DD t = f[k] / (f[k] - f[l]);
            PointDD q = box[k];
            if (box[k].x.hi != box[l].x.hi)
                q.x = box[k].x + (box[l].x - box[k].x) * t;
            else
                q.y = box[k].y + (box[l].y - box[k].y) * t;
            sink.push(q);
        }
    }
    sink.close();
}

}  // namespace

struct PolygonAffine::Impl {
    enum Mode { kZero, kCentres, kRaster } mode = kZero;
    std::size_t ny = 0, nx = 0;
    double u0 = 0.0, v0 = 0.0, J[4] = {0.0, 0.0, 0.0, 0.0};
    Expr expr;
    bool outside = false;           // the shape's value where every primitive is outside
    std::vector<GridPiece> pieces;  // by ylo
    std::vector<FlatCells> flats;   // by row
    std::size_t max_live = 0;
    std::vector<Conic> conics;
    // Heights inside rows where arcs cross the grid's sides or other
    // pieces: the strips split there, so that no two pieces cross inside one.
    std::vector<std::int64_t> ev_row;
    std::vector<double> ev_t;
    std::size_t max_row_events = 0;
    std::unique_ptr<Members> members;  // kCentres: the point tests

    struct Scratch {
        double *acc, *cov;
        std::uint64_t *mark;         // cells a piece entered
        LivePiece *live;             // slots
        std::uint32_t *order, *tmp;  // the slots in use, in their last sorted order
        std::uint32_t *free;         // the slots not in use
        std::uint32_t *span;
        double *ev;
        std::int32_t *count;  // the expression's state
        std::uint8_t *value, *member;
        std::uint32_t *seq;  // the last strip's pieces and groups, its count first
    };

    Scratch carve(ScratchLayout &c) const {
        Scratch s;
        s.acc = c.take<double>(nx);
        s.cov = c.take<double>(nx);
        s.mark = c.take<std::uint64_t>((nx + 63) / 64);
        s.live = c.take<LivePiece>(max_live);
        s.order = c.take<std::uint32_t>(max_live);
        s.tmp = c.take<std::uint32_t>(max_live);
        s.free = c.take<std::uint32_t>(max_live);
        s.span = c.take<std::uint32_t>(max_live);
        s.ev = c.take<double>(2 * max_live + 2 + max_row_events);
        expr.carve(c, s.count, s.value, s.member);
        s.seq = c.take<std::uint32_t>(max_live + 1);
        return s;
    }

    Impl(const Shape &shape, double u0_, double v0_, double dudx, double dudy, double dvdx,
         double dvdy, std::size_t ny_, std::size_t nx_)
        : ny(ny_),
          nx(nx_),
          u0(u0_),
          v0(v0_),
          J{dudx, dudy, dvdx, dvdy},
          expr(shape.op, shape.negated, shape.parent, shape.leaf, shape.nodes, shape.count) {
        outside = expr.outside_value();
        if (ny == 0 || nx == 0) return;
        for (double g : {u0, v0, dudx, dudy, dvdx, dvdy})
            if (!std::isfinite(g)) return;  // every pixel 0
        const ScaledJacobian S(dudx, dudy, dvdx, dvdy);
        if (S.singular) {
            mode = kCentres;
            members.reset(new Members(shape));
            return;
        }
        mode = kRaster;
        const double W = static_cast<double>(nx), H = static_cast<double>(ny);

        // The world box around the grid's image, three times as wide and
        // high: rings are clipped to it first when they reach beyond, so
        // that no far vertex carried into the pixel frame can overflow.
        double bx0 = INFINITY, bx1 = -INFINITY, by0 = INFINITY, by1 = -INFINITY;
        for (double X : {-0.5, W - 0.5})
            for (double Y : {-0.5, H - 0.5}) {
                const double wu = u0 + dudx * X + dudy * Y, wv = v0 + dvdx * X + dvdy * Y;
                bx0 = std::min(bx0, wu), bx1 = std::max(bx1, wu);
                by0 = std::min(by0, wv), by1 = std::max(by1, wv);
            }
        const double mx = (bx1 - bx0) + std::fabs(dudx) + std::fabs(dudy);
        const double my = (by1 - by0) + std::fabs(dvdx) + std::fabs(dvdy);
        bx0 -= mx, bx1 += mx, by0 -= my, by1 += my;
        const bool box_ok =
            std::isfinite(bx0) && std::isfinite(bx1) && std::isfinite(by0) && std::isfinite(by1);

        PieceSink sink{{}, &pieces, &flats, W, H};
        BoxClip<PieceSink> grid(0.0, 0.0, W, H, sink);
        ToPixelFrame<BoxClip<PieceSink>> to_pixel{S, u0, v0, grid};
        BoxClip<ToPixelFrame<BoxClip<PieceSink>>> world(bx0, by0, bx1, by1, to_pixel);
        for (std::size_t q = 0; q < shape.count; ++q) {
            const Primitive &prim = shape.prims[q];
            sink.prim = static_cast<std::uint32_t>(q);
            if (prim.kind == kHalfPlane) {
                plane_ring(prim.p, u0, v0, J, W, H, sink);
                continue;
            }
            if (prim.kind == kDisk || prim.kind == kEllipse) {
                Rim rim;
                if (prim.kind == kDisk) {
                    rim = Rim::disk(prim.p[0], prim.p[1], prim.p[2]);
                } else {
                    DD c, s;
                    disk_detail::rotation(prim.p[4], c, s);
                    rim = Rim::ellipse(prim.p[0], prim.p[1], prim.p[2], prim.p[3], c, s);
                }
                const Conic conic(rim, u0, v0, J);
                if (!conic.valid) continue;
                const Conic::Extremes x = conic.extremes();
                // Wholly left or right of the grid: its pieces would stay at
                // a side and cancel there.
                if (!(x.x_right.hi > 0.0) || !(x.x_left.hi < W) || !(x.y_top.hi > 0.0) ||
                    !(x.y_bottom.hi < H))
                    continue;
                const std::size_t before = pieces.size();
                rim_pieces(conic, sink.prim, static_cast<std::uint32_t>(conics.size()), H, pieces);
                if (pieces.size() > before) conics.push_back(conic);
                continue;
            }
            const Rings &rings = prim.rings;
            bool world_clip = false;
            if (box_ok) {
                const std::size_t nv = rings.count ? rings.start[rings.count] : 0;
                for (std::size_t k = rings.count ? rings.start[0] : 0; k < nv && !world_clip; ++k)
                    world_clip = rings.x[k] < bx0 || rings.x[k] > bx1 || rings.y[k] < by0 ||
                                 rings.y[k] > by1;
            }
            for (std::size_t r = 0; r < rings.count; ++r) {
                if (!encloses(rings, r)) continue;
                for (std::size_t k = rings.start[r]; k < rings.start[r + 1]; ++k) {
                    const PointDD p{dd(rings.x[k]), dd(rings.y[k])};
                    if (world_clip)
                        world.push(p);
                    else
                        to_pixel.push(p);
                }
                if (world_clip)
                    world.close();
                else
                    to_pixel.close();
            }
        }
        if (pieces.size() >= 0xFFFFFFFFu) throw std::bad_alloc();
        std::stable_sort(pieces.begin(), pieces.end(),
                         [](const GridPiece &p, const GridPiece &q) { return p.ylo < q.ylo; });
        std::stable_sort(flats.begin(), flats.end(),
                         [](const FlatCells &p, const FlatCells &q) { return p.row < q.row; });
        if (!conics.empty()) arc_events(W, H);

        // The most pieces that reach into one row.
        std::vector<std::int64_t> delta(ny + 1, 0);
        const std::int64_t rows = static_cast<std::int64_t>(ny);
        for (const GridPiece &p : pieces) {
            if (p.r1 < p.r0 || p.r1 < 0 || p.r0 >= rows) continue;
            ++delta[static_cast<std::size_t>(std::max<std::int64_t>(p.r0, 0))];
            --delta[static_cast<std::size_t>(std::min(p.r1 + 1, rows))];
        }
        std::int64_t live = 0;
        for (std::size_t i = 0; i < ny; ++i) {
            live += delta[i];
            max_live = std::max(max_live, static_cast<std::size_t>(live));
        }
    }

    // The heights at which arcs cross the grid's left and right sides, the
    // segments and each other, as (row, offset) pairs sorted. They need not
    // be exact: a strip split a little off a crossing leaves the two pieces
    // out of order over a height of that error, within as little of each
    // other, which changes an area by its square.
    void arc_events(double W, double H) {
        std::vector<double> ys;
        for (const GridPiece &p : pieces) {
            if (!p.arc()) continue;
            const Conic &c = conics[p.curve];
            const bool upper = upper_half(p.quarter);
            const DD xa = p.xlo < p.xend ? p.xlo : p.xend, xb = p.xlo < p.xend ? p.xend : p.xlo;
            for (double side : {0.0, W})
                if (xa.hi < side && side < xb.hi) ys.push_back(c.y_at(dd(side), upper).hi);
        }
        // Pairs whose boxes meet, by a sweep up the heights: every item is
        // tried against the rims (and a rim also against the segments) still
        // open where it begins.
        struct Box {
            double y0, y1, x0, x1;
            std::uint32_t id;  // a rim: its index; a segment: kNoCurve ^ its piece
        };
        std::vector<Box> items;
        for (std::size_t q = 0; q < conics.size(); ++q) {
            const Conic::Extremes x = conics[q].extremes();
            items.push_back({x.y_bottom.hi, x.y_top.hi, x.x_left.hi, x.x_right.hi,
                             static_cast<std::uint32_t>(q)});
        }
        for (std::size_t k = 0; k < pieces.size(); ++k) {
            const GridPiece &seg = pieces[k];
            if (seg.arc()) continue;
            const DD xe = seg.xlo + (seg.yhi - seg.ylo) * seg.slope;
            items.push_back({seg.ylo.hi, seg.yhi.hi, std::min(seg.xlo.hi, xe.hi),
                             std::max(seg.xlo.hi, xe.hi),
                             kNoCurve ^ static_cast<std::uint32_t>(k)});
        }
        std::stable_sort(items.begin(), items.end(),
                         [](const Box &a, const Box &b) { return a.y0 < b.y0; });
        std::vector<Box> rims_open, segs_open;
        const auto meet = [](const Box &a, const Box &b) { return !(a.x1 < b.x0 || b.x1 < a.x0); };
        const auto prune = [](std::vector<Box> &open, double y) {
            std::size_t w = 0;
            for (const Box &b : open)
                if (b.y1 >= y) open[w++] = b;
            open.resize(w);
        };
        for (const Box &it : items) {
            prune(rims_open, it.y0);
            const bool rim = it.id < conics.size();
            for (const Box &r : rims_open) {
                if (!meet(it, r)) continue;
                if (rim) {
                    rim_crossings(conics[r.id], conics[it.id], ys);
                } else {
                    const GridPiece &seg = pieces[kNoCurve ^ it.id];
                    segment_crossings(conics[r.id], seg.xlo, seg.ylo, seg.yhi, seg.slope, ys);
                }
            }
            if (rim) {
                prune(segs_open, it.y0);
                for (const Box &g : segs_open) {
                    if (!meet(it, g)) continue;
                    const GridPiece &seg = pieces[kNoCurve ^ g.id];
                    segment_crossings(conics[it.id], seg.xlo, seg.ylo, seg.yhi, seg.slope, ys);
                }
                rims_open.push_back(it);
            } else {
                segs_open.push_back(it);
            }
        }
        std::vector<std::pair<std::int64_t, double>> at;
        for (double y : ys) {
            if (!(y > 0.0 && y < H)) continue;
            const double r = floor_int(y), t = y - r;
            if (t > 0.0 && t < 1.0) at.push_back({static_cast<std::int64_t>(r), t});
        }
        std::sort(at.begin(), at.end());
        at.erase(std::unique(at.begin(), at.end()), at.end());
        std::size_t run = 0;
        for (std::size_t k = 0; k < at.size(); ++k) {
            ev_row.push_back(at[k].first);
            ev_t.push_back(at[k].second);
            run = (k > 0 && at[k].first == at[k - 1].first) ? run + 1 : 1;
            max_row_events = std::max(max_row_events, run);
        }
    }

    // The pixel-frame position of piece p at height Y = i + t, as a cell
    // and an offset in it.
    //
    // With Y - ylo = n + e, n = i - yi an integer and e = t - yf in [-1, 1],
    // x = xi + xf + n*slope + e*slope. For n below 2^26 both n*sh and n*sl
    // are exact (26 + 26 and 26 + 27 bits), otherwise TwoProduct gives
    // n*slope.hi exactly; either way A + B = n*slope.hi, and A = Ai + Af with
    // Ai its integer part and Af the exact rest. What remains,
    // F = xf + Af + B + e*slope + n*slope.lo, is of the size of the piece's
    // run across the row, so its few roundings cost some 8 ulps of
    // max(1, |slope|) cells, whatever the grid's width or the piece's length:
    // a few ulps of a cell for a steep piece, and for a flat one as many ulps
    // of the heights at which it crosses cell sides, which are what its area
    // depends on.
    //
    // An arc's position is its rim's root at Y, in double-double (conic.h),
    // held to its quarter's span of x against rounding at the ends.
    RowPos position(const GridPiece &p, std::size_t i, double t) const {
        // The top of row i is the bottom of row i + 1, and is computed as
        // that: a row's bits must not depend on whether its band began there.
        if (t == 1.0) ++i, t = 0.0;
        if (p.arc()) return arc_position(p, i, t);
        const double n = static_cast<double>(i) - p.yi, e = t - p.yf;
        double A, B;
        if (n < 0x1p26) {
            A = n * p.sh;
            B = n * p.sl;
        } else {
            const DD P = two_prod(n, p.slope.hi);
            A = P.hi;
            B = P.lo;
        }
        const double Ai = trunc_int(A);
        const double F =
            ((p.xf + (A - Ai)) + e * p.slope.hi) + (B + (n * p.slope.lo + e * p.slope.lo));
        const double Fi = floor_int(F);
        const double Pi = Ai;
        double c = (p.xi + Pi) + Fi, f = F - Fi;
        if (!(f >= 0.0)) f = 0.0;
        if (f >= 1.0) c += 1.0, f = 0.0;
        if (!(c >= 0.0)) return {0, 0.0};  // NaN too (coordinates beyond range)
        if (c >= static_cast<double>(nx)) return {static_cast<std::int64_t>(nx) - 1, 1.0};
        return {static_cast<std::int64_t>(c), f};
    }

    RowPos arc_position(const GridPiece &p, std::size_t i, double t) const {
        DD X = conics[p.curve].x_at(two_sum(static_cast<double>(i), t), right_half(p.quarter));
        const DD lo = p.xlo < p.xend ? p.xlo : p.xend, hi = p.xlo < p.xend ? p.xend : p.xlo;
        if (X < lo) X = lo;
        if (hi < X) X = hi;
        return pos_of(X);
    }

    RowPos pos_of(DD X) const {
        double c, f;
        integer_part(X, c, f);
        if (!(f >= 0.0)) f = 0.0;
        if (f >= 1.0) c += 1.0, f = 0.0;
        if (!(c >= 0.0)) return {0, 0.0};
        if (c >= static_cast<double>(nx)) return {static_cast<std::int64_t>(nx) - 1, 1.0};
        return {static_cast<std::int64_t>(c), f};
    }

    static void key(LivePiece &L) {
        const double f = L.b.f + L.t.f;  // in [0, 2]; the subtraction is exact
        const double q = static_cast<double>(static_cast<std::int64_t>(f));
        L.kc = L.b.c + L.t.c + static_cast<std::int64_t>(q);
        L.kf = f - q;
    }
    // An arc's key: twice its position at the strip's middle, which orders
    // it against a segment (whose key b + t is twice its middle too) and
    // against another arc between the same two ends.
    static void key_of(LivePiece &L, RowPos mid) {
        const double f = mid.f + mid.f;
        const double q = static_cast<double>(static_cast<std::int64_t>(f));
        L.kc = mid.c + mid.c + static_cast<std::int64_t>(q);
        L.kf = f - q;
    }

    // One sub-segment of a piece in cell m, local x from xa to xb over dy:
    // the area right of it in the cell, and the cover it adds to every cell
    // right of the cell (kept with the cell).
    static void add(const Scratch &s, double sigma, std::int64_t m, double xa, double xb,
                    double dy) {
        const std::size_t j = static_cast<std::size_t>(m);
        s.acc[j] += sigma * (dy * (1.0 - (xa + xb) * 0.5));
        s.cov[j] += sigma * dy;
        s.mark[j / 64] |= std::uint64_t{1} << (j % 64);
    }

    // A piece from pb at height tb to pt at tt, through the cells it crosses.
    static void walk(const Scratch &s, double sigma, RowPos pb, RowPos pt, double tb, double tt) {
        const double h = tt - tb;
        if (pb.c == pt.c) return add(s, sigma, pb.c, pb.f, pt.f, h);
        if (pt.c > pb.c) {  // rightwards: cells pb.c .. pt.c, sides at m + 1
            if (pt.f == 0.0) pt.c -= 1, pt.f = 1.0;
            if (pb.c == pt.c) return add(s, sigma, pb.c, pb.f, pt.f, h);
            const double dx = static_cast<double>(pt.c - pb.c) + (pt.f - pb.f);
            double tp = tb, xp = pb.f;
            for (std::int64_t m = pb.c; m < pt.c; ++m) {
                double tn = tb + h * ((static_cast<double>(m + 1 - pb.c) - pb.f) / dx);
                tn = std::clamp(tn, tp, tt);
                add(s, sigma, m, xp, 1.0, tn - tp);
                tp = tn, xp = 0.0;
            }
            return add(s, sigma, pt.c, 0.0, pt.f, tt - tp);
        }
        // leftwards: cells pb.c down to pt.c, sides at m
        if (pb.f == 0.0) pb.c -= 1, pb.f = 1.0;
        if (pb.c == pt.c) return add(s, sigma, pb.c, pb.f, pt.f, h);
        const double dx = static_cast<double>(pb.c - pt.c) + (pb.f - pt.f);
        double tp = tb, xp = pb.f;
        for (std::int64_t m = pb.c; m > pt.c; --m) {
            double tn = tb + h * ((static_cast<double>(pb.c - m) + pb.f) / dx);
            tn = std::clamp(tn, tp, tt);
            add(s, sigma, m, xp, 0.0, tn - tp);
            tp = tn, xp = 1.0;
        }
        add(s, sigma, pt.c, 1.0, pt.f, tt - tp);
    }

    // An arc from pb at height tb to pt at tt in row i: as walk(), with the
    // heights at which it crosses the cells' sides from its rim, and each
    // sub-arc's segment between it and its chord (right of the chord for
    // the right half, so less area right of the arc; more for the left).
    // An arc beyond the grid's left or right side in the strip (its
    // crossings with the sides split strips) is held at that side: straight.
    void walk_arc(const Scratch &s, double sigma, const GridPiece &p, RowPos pb, RowPos pt,
                  double tb, double tt, std::size_t i) const {
        const Conic &c = conics[p.curve];
        const DD xm =
            c.x_at(two_sum(static_cast<double>(i), 0.5 * (tb + tt)), right_half(p.quarter));
        if (!(xm.hi > 0.0 && xm.hi < static_cast<double>(nx)))
            return walk(s, sigma, pb, pt, tb, tt);
        const bool upper = upper_half(p.quarter);
        const double lsign = right_half(p.quarter) ? -sigma : sigma;
        const double row = static_cast<double>(i);
        const auto sub = [&](std::int64_t m, double xa, double xb, double ta, double tz) {
            add(s, sigma, m, xa, xb, tz - ta);
            s.acc[static_cast<std::size_t>(m)] += lsign * c.lens(xb - xa, tz - ta);
        };
        const auto crossing = [&](std::int64_t side, double lo, double hi) {
            const DD Y = c.y_at(dd(static_cast<double>(side)), upper);
            return std::clamp((Y.hi - row) + Y.lo, lo, hi);
        };
        if (pb.c == pt.c) return sub(pb.c, pb.f, pt.f, tb, tt);
        if (pt.c > pb.c) {
            if (pt.f == 0.0) pt.c -= 1, pt.f = 1.0;
            if (pb.c == pt.c) return sub(pb.c, pb.f, pt.f, tb, tt);
            double tp = tb, xp = pb.f;
            for (std::int64_t m = pb.c; m < pt.c; ++m) {
                const double tn = crossing(m + 1, tp, tt);
                sub(m, xp, 1.0, tp, tn);
                tp = tn, xp = 0.0;
            }
            return sub(pt.c, 0.0, pt.f, tp, tt);
        }
        if (pb.f == 0.0) pb.c -= 1, pb.f = 1.0;
        if (pb.c == pt.c) return sub(pb.c, pb.f, pt.f, tb, tt);
        double tp = tb, xp = pb.f;
        for (std::int64_t m = pb.c; m > pt.c; --m) {
            const double tn = crossing(m, tp, tt);
            sub(m, xp, 0.0, tp, tn);
            tp = tn, xp = 1.0;
        }
        sub(pt.c, 1.0, pt.f, tp, tt);
    }

    // Rows i0 .. i1 - 1, their cells j0 .. j1 - 1, into rows of `stride` doubles.
    void raster_rows(std::size_t i0, std::size_t i1, std::size_t j0, std::size_t j1, double *out,
                     std::size_t stride, const Scratch &s) const {
        std::memset(s.acc, 0, nx * sizeof(double));
        std::memset(s.cov, 0, nx * sizeof(double));
        std::memset(s.mark, 0, (nx + 63) / 64 * sizeof(std::uint64_t));
        expr.reset(s.count, s.value, s.member);
        s.seq[0] = 0xFFFFFFFFu;  // no strip yet
        std::size_t next = 0, nlive = 0, nfree = max_live;
        for (std::size_t k = 0; k < max_live; ++k)
            s.free[k] = static_cast<std::uint32_t>(max_live - 1 - k);
        LivePiece *live = s.live;
        std::uint32_t *order = s.order;
        RowStore store((i1 - i0) * (j1 - j0) >= kStreamMin);
        std::size_t fnext = static_cast<std::size_t>(
            std::lower_bound(flats.begin(), flats.end(), static_cast<std::int64_t>(i0),
                             [](const FlatCells &f, std::int64_t r) { return f.row < r; }) -
            flats.begin());
        std::size_t enext = static_cast<std::size_t>(
            std::lower_bound(ev_row.begin(), ev_row.end(), static_cast<std::int64_t>(i0)) -
            ev_row.begin());
        for (std::size_t i = i0; i < i1; ++i, out += stride) {
            const std::int64_t row = static_cast<std::int64_t>(i);
            // Drop the pieces that ended, take in those that begin.
            std::size_t w = 0;
            for (std::size_t k = 0; k < nlive; ++k) {
                if (row <= pieces[live[order[k]].id].r1)
                    order[w++] = order[k];
                else
                    s.free[nfree++] = order[k];
            }
            nlive = w;
            for (; next < pieces.size() && pieces[next].r0 <= row; ++next)
                if (row <= pieces[next].r1) {
                    const std::uint32_t slot = s.free[--nfree];
                    LivePiece &L = live[slot];
                    L.id = static_cast<std::uint32_t>(next);
                    L.at_row = 0;
                    L.at_t = -1.0;
                    L.spanning = false;
                    order[nlive++] = slot;
                }
            // Their spans of heights in the row (yf and t1 are ylo - r0 and
            // yhi - r1 rounded once), and the row's events.
            std::size_t ne = 0;
            s.ev[ne++] = 0.0;
            s.ev[ne++] = 1.0;
            for (std::size_t k = 0; k < nlive; ++k) {
                LivePiece &L = live[order[k]];
                const GridPiece &p = pieces[L.id];
                L.tlo = row == p.r0 ? p.yf : 0.0;
                L.thi = row == p.r1 ? p.t1 : 1.0;
                if (L.tlo > 0.0) s.ev[ne++] = L.tlo;
                if (L.thi < 1.0) s.ev[ne++] = L.thi;
                if (L.at_t == 1.0) L.at_row += 1, L.at_t = 0.0;
            }
            for (; enext < ev_row.size() && ev_row[enext] == row; ++enext) s.ev[ne++] = ev_t[enext];
            std::sort(s.ev, s.ev + ne);
            ne = static_cast<std::size_t>(std::unique(s.ev, s.ev + ne) - s.ev);
            for (std::size_t e = 0; e + 1 < ne; ++e) strip(i, s.ev[e], s.ev[e + 1], nlive, s);
            for (; fnext < flats.size() && flats[fnext].row == row; ++fnext)
                for (std::int64_t m = flats[fnext].c0; m <= flats[fnext].c1; ++m)
                    s.mark[static_cast<std::size_t>(m) / 64] |=
                        std::uint64_t{1} << (static_cast<std::size_t>(m) % 64);
            emit(out, s, store, j0, j1);
        }
        store.done();
    }

    // Identical within the strip: both straight between the same positions,
    // or the same quarter of the same rim.
    bool same(const LivePiece &a, const LivePiece &b) const {
        if (a.b.c != b.b.c || a.b.f != b.b.f || a.t.c != b.t.c || a.t.f != b.t.f) return false;
        const GridPiece &p = pieces[a.id], &q = pieces[b.id];
        return p.curve == q.curve && (!p.arc() || p.quarter == q.quarter);
    }

    // One strip of row i: the pieces spanning it, split at crossings, and
    // each accumulated with the sign of the shape's change across it.
    void strip(std::size_t i, double tb, double tt, std::size_t nlive, const Scratch &s) const {
        LivePiece *live = s.live;
        std::uint32_t *span = s.span;
        std::size_t ns = 0;
        for (std::size_t k = 0; k < nlive; ++k) {
            LivePiece &L = live[s.order[k]];
            if (L.tlo <= tb && L.thi >= tt && L.tlo < L.thi) {
                L.b = (L.at_row == i && L.at_t == tb) ? L.t : position(pieces[L.id], i, tb);
                L.spanning = true;
                span[ns++] = s.order[k];
            }
        }
        if (ns == 0) return;
        auto less = [live](std::uint32_t p, std::uint32_t q) {
            const LivePiece &a = live[p], &b = live[q];
            if (a.kc != b.kc) return a.kc < b.kc;
            if (a.kf != b.kf) return a.kf < b.kf;
            return a.id < b.id;
        };
        double cb = tb;
        // An arc's key is its chord's until a neighbour's key comes within
        // the span of x it sweeps in the strip (where its middle lies, being
        // monotone): only then is its middle computed. Keys outside each
        // other's spans order the pieces as their middles do.
        const auto span_of = [](const LivePiece &L, double &lo, double &hi) {
            if (L.exact_key) {
                lo = hi = static_cast<double>(L.kc) + L.kf;
                return;
            }
            const double xb = static_cast<double>(L.b.c) + L.b.f,
                         xt = static_cast<double>(L.t.c) + L.t.f;
            lo = 2.0 * std::min(xb, xt), hi = 2.0 * std::max(xb, xt);
        };
        auto tops = [&](double t) {
            bool arcs = false;
            for (std::size_t k = 0; k < ns; ++k) {
                LivePiece &L = live[span[k]];
                const GridPiece &p = pieces[L.id];
                L.t = position(p, i, t);
                L.at_row = i;
                L.at_t = t;
                key(L);
                L.exact_key = !p.arc();
                arcs |= p.arc();
            }
            insertion_sort(span, ns, less);
            for (bool again = arcs; again;) {
                again = false;
                for (std::size_t k = 0; k + 1 < ns; ++k) {
                    LivePiece &A = live[span[k]], &B = live[span[k + 1]];
                    if (A.exact_key && B.exact_key) continue;
                    double alo, ahi, blo, bhi;
                    span_of(A, alo, ahi);
                    span_of(B, blo, bhi);
                    if (ahi < blo - 0x1p-30 * (1.0 + std::fabs(blo))) continue;
                    for (LivePiece *L : {&A, &B})
                        if (!L->exact_key) {
                            key_of(*L, position(pieces[L->id], i, 0.5 * (cb + t)));
                            L->exact_key = true;
                            again = true;
                        }
                }
                if (again) insertion_sort(span, ns, less);
            }
        };
        for (;;) {
            double ct = tt;
            tops(ct);
            for (int splits = 0; splits < kMaxSplits; ++splits) {
                // The lowest crossing of two neighbours strictly inside.
                double tc = ct;
                for (std::size_t k = 0; k + 1 < ns; ++k) {
                    const LivePiece &a = live[span[k]], &b = live[span[k + 1]];
                    const double db = static_cast<double>(a.b.c - b.b.c) + (a.b.f - b.b.f);
                    const double dt = static_cast<double>(a.t.c - b.t.c) + (a.t.f - b.t.f);
                    if ((db > kTouch && dt < -kTouch) || (db < -kTouch && dt > kTouch)) {
                        const double x = cb + (ct - cb) * (db / (db - dt));
                        if (x > cb && x < tc) tc = x;
                    }
                }
                if (!(tc < ct)) break;
                ct = tc;
                tops(ct);
            }
            // Left to right, the shape's value changes where a piece (or a
            // group of identical ones) flips it: +1 entering, -1 leaving.
            // The signs depend on the pieces' order and groups alone: where
            // those are the previous strip's (most rows of most shapes),
            // the signs are too, and the expression is not walked again.
            std::size_t same_as_before = ns == s.seq[0] ? 1 : 0;
            for (std::size_t k = 0, g = 0; k < ns; ++k) {
                if (k > 0 && !same(live[span[k]], live[span[k - 1]])) ++g;
                const std::uint32_t code =
                    live[span[k]].id ^ (static_cast<std::uint32_t>(g & 1) << 31);
                same_as_before &= s.seq[k + 1] == code;
                s.seq[k + 1] = code;
            }
            s.seq[0] = static_cast<std::uint32_t>(ns);
            if (!same_as_before) {
                bool v = outside;
                for (std::size_t k = 0; k < ns;) {
                    std::size_t g = k + 1;
                    while (g < ns && same(live[span[g]], live[span[k]])) ++g;
                    bool nv = v;
                    for (std::size_t q = k; q < g; ++q) {
                        nv = expr.flip(s.count, s.value, s.member, pieces[live[span[q]].id].prim);
                        live[span[q]].sigma = 0;
                    }
                    if (nv != v) live[span[k]].sigma = nv ? 1 : -1;
                    v = nv;
                    k = g;
                }
                // Every primitive is outside again beyond the grid's right
                // side (pieces along that side are dropped): back to that state.
                for (std::size_t k = 0; k < ns; ++k) {
                    const std::uint32_t prim = pieces[live[span[k]].id].prim;
                    if (s.member[prim]) expr.flip(s.count, s.value, s.member, prim);
                }
            }
            for (std::size_t k = 0; k < ns; ++k) {
                const LivePiece &L = live[span[k]];
                if (L.sigma == 0) continue;
                const GridPiece &p = pieces[L.id];
                if (p.arc())
                    walk_arc(s, L.sigma, p, L.b, L.t, cb, ct, i);
                else
                    walk(s, L.sigma, L.b, L.t, cb, ct);
            }
            if (ct == tt) break;
            cb = ct;
            for (std::size_t k = 0; k < ns; ++k) live[span[k]].b = live[span[k]].t;
        }
        // The spanning pieces move to the front in their sorted order (the
        // others keep theirs), so that the next sort starts sorted.
        std::size_t w = 0;
        for (std::size_t k = 0; k < ns; ++k) s.tmp[w++] = span[k];
        for (std::size_t k = 0; k < nlive; ++k)
            if (!live[s.order[k]].spanning) s.tmp[w++] = s.order[k];
        for (std::size_t k = 0; k < ns; ++k) live[span[k]].spanning = false;
        std::copy(s.tmp, s.tmp + nlive, s.order);
    }

    // Row output: a cell that a piece entered gets run + acc, run being the
    // cover of the cells left of it since the last cell that no piece
    // entered (from the shape's value left of the grid). Such a cell, and
    // every cell of a run of them, is wholly inside or outside: it gets the
    // cover rounded to 0 or 1, and the rounding resets run, so that its
    // error never passes from one run of entered cells to the next.
    //
    // Only the cells j0 .. j1 - 1 are written (to out[0 .. j1 - j0)): the
    // others are run through as well, so that a window of the grid gets the
    // bits the whole grid has there.
    void emit(double *out, const Scratch &s, RowStore &store, std::size_t j0,
              std::size_t j1) const {
        const std::size_t words = (nx + 63) / 64;
        double run = outside ? 1.0 : 0.0;
        std::size_t j = 0;  // cells before j are written
        const auto fill = [&](std::size_t a, std::size_t b, double value) {
            a = std::max(a, j0), b = std::min(b, j1);
            if (a < b) store.fill(out + (a - j0), b - a, value);
        };
        for (std::size_t w = 0; w < words; ++w) {
            std::uint64_t bits = s.mark[w];
            if (!bits) continue;
            s.mark[w] = 0;
            // Clusters of consecutive entered cells: the run before each one,
            // then the cluster cell by cell.
            do {
                const unsigned b = static_cast<unsigned>(__builtin_ctzll(bits));
                const std::uint64_t rest = ~bits >> b;  // zeros where the cluster goes on
                const unsigned len = rest ? static_cast<unsigned>(__builtin_ctzll(rest)) : 64 - b;
                bits &= len + b >= 64 ? 0 : ~std::uint64_t{0} << (len + b);
                std::size_t m = w * 64 + b;
                if (m > j) {
                    run = whole(run);
                    fill(j, m, run);
                }
                for (const std::size_t end = m + len; m < end; ++m) {
                    double v = run + s.acc[m];
                    v = v > 0.0 ? v : 0.0;  // NaN: 0
                    if (m >= j0 && m < j1) store.one(out + (m - j0), v < 1.0 ? v : 1.0);
                    run += s.cov[m];
                    s.acc[m] = 0.0;
                    s.cov[m] = 0.0;
                }
                j = m;
            } while (bits);
        }
        if (j < nx) fill(j, nx, whole(run));
    }

    static std::uint64_t bits_of(double d) {
        std::uint64_t u;
        std::memcpy(&u, &d, sizeof u);
        return u;
    }
    static double of_bits(std::uint64_t u) {
        double d;
        std::memcpy(&d, &u, sizeof d);
        return d;
    }
    // 1.0 where r > 0.5, else 0.0.
    static double whole(double r) {
        return of_bits(bits_of(1.0) & (0 - static_cast<std::uint64_t>(r > 0.5)));
    }
    void centre_rows(std::size_t i0, std::size_t i1, std::size_t j0, std::size_t j1,
                     double *out) const {
        std::vector<std::uint8_t> member(members->count());
        for (std::size_t i = i0; i < i1; ++i)
            for (std::size_t j = j0; j < j1; ++j) {
                const double x = static_cast<double>(j), y = static_cast<double>(i);
                const double u = u0 + J[0] * x + J[1] * y, v = v0 + J[2] * x + J[3] * y;
                for (std::size_t p = 0; p < member.size(); ++p)
                    member[p] = members->member(p, u, v);
                *out++ = expr.evaluate(member.data()) ? 1.0 : 0.0;
            }
    }
};

namespace {
// One primitive, the even-odd region of the rings.
struct OneRingSet {
    Primitive prim;
    int op = kLeaf, parent = -1, leaf = 0;
    unsigned char negated = 0;
    explicit OneRingSet(const Rings &rings) { prim.rings = rings; }
    Shape shape() const { return {&prim, 1, &op, &parent, &leaf, &negated, 1}; }
};
}  // namespace

PolygonAffine::PolygonAffine(const Rings &rings, double u0, double v0, double dudx, double dudy,
                             double dvdx, double dvdy, std::size_t ny, std::size_t nx)
    : impl_(new Impl(OneRingSet(rings).shape(), u0, v0, dudx, dudy, dvdx, dvdy, ny, nx)) {}

PolygonAffine::PolygonAffine(const Shape &shape, double u0, double v0, double dudx, double dudy,
                             double dvdx, double dvdy, std::size_t ny, std::size_t nx)
    : impl_(new Impl(shape, u0, v0, dudx, dudy, dvdx, dvdy, ny, nx)) {}

PolygonAffine::~PolygonAffine() = default;

std::size_t PolygonAffine::scratch_bytes() const {
    if (impl_->mode != Impl::kRaster) return 0;
    ScratchLayout c(nullptr);
    impl_->carve(c);
    return c.size();
}

void PolygonAffine::rows(std::size_t i0, std::size_t i1, double *out, void *scratch) const {
    window(i0, i1, 0, impl_->nx, out, scratch);
}

void PolygonAffine::window(std::size_t i0, std::size_t i1, std::size_t j0, std::size_t j1,
                           double *out, void *scratch) const {
    const Impl &m = *impl_;
    j1 = std::min(j1, m.nx);
    if (i1 <= i0 || j1 <= j0) return;
    const std::size_t w = j1 - j0;
    switch (m.mode) {
    case Impl::kZero:
        std::fill(out, out + (i1 - i0) * w, 0.0);
        return;
    case Impl::kCentres:
        return m.centre_rows(i0, i1, j0, j1, out);
    case Impl::kRaster: {
        ScratchLayout c(scratch);
        return m.raster_rows(i0, i1, j0, j1, out, w, m.carve(c));
    }
    }
}
}  // namespace fenwok
