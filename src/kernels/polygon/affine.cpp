// Exact polygon coverage on an affine grid (PolygonAffine, polygon.h): the
// rings carried into the pixel frame and clipped to the grid once, then each
// row rasterised exactly, zone by zone and strip by strip (raster_rows says
// how a row is cut into zones).
//
// Map:
//   floor_int, trunc_int, integer_part   integers of doubles and double-doubles
//   RowPos, GridPiece, LivePiece         a position along a row, a clipped edge
//                                        piece, a piece in the current row
//   Zone, ZoneEntry, FlatCells           a row's zone, its value for emit, the
//                                        cells of a flat piece
//   PieceSink, ToPixelFrame              the stages that make the pieces
//   Impl (constructor), take_common      the clip, the pieces by height (or those
//                                        of ArcRows' shape, taken as they are)
//   Impl::arc_events, crossings          where arcs cross the sides and others
//   Impl::position, position_in_row      a piece's x at a height (the bound below)
//   Impl::walk, add, walk_arc            a piece through the cells it crosses
//   Impl::Sweep, pass_zones, diverge     a row's state, and its record for the next
//   Impl::exact_cells, cells_bound, group  a piece's cells in a row; zones
//   Impl::raster_rows, strip, emit       rows and their zones, strips, output
//   Impl::signs, whole_row_zone          a strip's signs; a zone of one strip
//   Impl::centre_rows                    a singular Jacobian: the centres' parity
//   ArcRows                              a shape's pieces and its rims at the
//                                        rows' sides, once for many shapes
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
// width or the piece's length. That is its position at its ends in the
// row; at a height in between (where its zone's strips are cut) it is
// carried from the lower end along the slope, two roundings of terms up to
// max(1, |s|) more: within 14u max(1, |s|). A piece is walked, its sign
// the same, from one such position to another: the polyline that a cell
// then integrates (the pieces between those positions, split at cell
// sides) lies that far from the exact edges along x, so the area between
// them within one cell is at most 14u (a flat piece's x error spread over
// its height in the cell, 1/|s|). The rest is rounding in cell-local terms
// of size <= 1: each side crossing height and each contribution
// dy (1 - (xa + xb)/2) costs a few u, the sums one more each. A cell takes
// its value as run + acc: acc sums its own sub-segments, run the covers dy
// of the L sub-segments since the last cell that no piece entered (or
// since its zone began, where run is the exact value left of the zone). So
// a cell is within (24k + 4L)u of its exact fraction, where k counts the
// pieces that cross it and L the sub-segments of the cells left of it in
// its run of entered cells. A pixel crossed once by a steep edge: <= 32u =
// 3.6e-15; a run of r cells crossed by one nearly horizontal edge reaches
// 1e-12 near r = 2000. The bound does not grow with the grid's width or with the
// distance of the vertices: those enter only through double-double
// arithmetic (relative error 2^-104 of coordinates up to 2^500). Strips are
// split at crossings computed in double; a crossing misplaced by rounding
// swaps two pieces within u of each other over a height <= u: a further
// 2u^2, nothing. Which cells a piece enters is decided from the same
// positions, exact enough for pieces of up to 2^30 cells a row; a flatter
// piece marks the cells between its exact ends in each row, lest a cell
// that it half covers be taken for one wholly inside or outside.
//
// The limit for rims. An arc is taken at heights that are doubles in its
// row, up to u apart. Near a horizontal tangent at height t_e its x is x_e +-
// sqrt(2 rho (t_e - t)) for a curvature radius of rho pixels, so that one
// step of height moves it by sqrt(2 rho u) cells: half a cell at rho =
// 2^50, a cell at 2^52. Below that, the arc's crossings of the cells' sides
// come from its rim (walk_arc) and its side crossings are held at the side,
// and it keeps the bound above; beyond it, the arc crosses cells within
// one step of height, where neither its crossings nor its area can be
// placed, and a pixel there may be off by its share of the row above the
// tangent (seen by the fuzzer from a radius of 5e16 pixels).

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

// A position along a row: cell c, offset f in [0, 1) (1 only at the grid's
// right side, in its last cell).
struct RowPos {
    std::int64_t c;
    double f;
};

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
    // An arc's positions at the sides of rows rows_first .. rows_first +
    // rows_n - 1 (ArcRows), or none.
    const RowPos *rows = nullptr;
    std::int64_t rows_first = 0;
    std::size_t rows_n = 0;
    bool arc() const { return curve != kNoCurve; }
};

// a = ai + af with ai an integer and af in [0, 1] (rounded once).
inline void integer_part(DD a, double &ai, double &af) {
    ai = floor_int(a.hi);
    if (a.hi == ai && a.lo < 0.0) ai -= 1.0;
    af = (a.hi - ai) + a.lo;
}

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
    // Its positions at tlo and thi (from which a segment's inside the row
    // are carried, position_in_row), and the cells between: its zone's.
    RowPos a, top;
    std::int64_t clo, chi;
    // Its walk still open in the row: from wpos at height wt, with sign wsig
    // (0: none), extended over the strips in which its sign stays.
    std::int8_t wsig;
    RowPos wpos;
    double wt;
};

// A row number held as a double; only rows from -1 to 2^62 matter (NaN: -1).
inline std::int64_t row_index(double r) {
    if (!(r >= -1.0)) return -1;
    return r < 0x1p62 ? static_cast<std::int64_t>(r) : std::int64_t{1} << 62;
}

// A zone of a row (raster_rows): the pieces order[p0 .. p1) and the cells
// c0 .. c1 that they and its flat pieces reach.
struct Zone {
    std::uint32_t p0, p1;
    std::uint32_t f0, f1;  // its flat cells: the row's rflat[f0 .. f1)
    std::int64_t c0, c1;
    bool arcs;
};
// Where emit meets a zone (its first cell, less one), and the shape's value
// left of it.
struct ZoneEntry {
    std::int64_t start;
    bool value;
};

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
    const DD x_bottom = c.tangent_x(x.y_bottom), x_top = c.tangent_x(x.y_top);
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

// An arc of ArcRows' shape: its primitive, quarter and ends, its rim, and
// its positions at the sides of rows first .. first + pos.size() - 1.
struct ArcRows::Arc {
    std::uint32_t prim;
    Quarter quarter;
    DD xlo, ylo, yhi, xend;
    Conic conic;
    std::int64_t first;
    std::vector<RowPos> pos;
};

struct PolygonAffine::Impl {
    enum Mode { kZero, kCentres, kRaster } mode = kZero;
    std::size_t ny = 0, nx = 0;
    double u0 = 0.0, v0 = 0.0, J[4] = {0.0, 0.0, 0.0, 0.0};
    Expr expr;
    bool outside = false;           // the shape's value where every primitive is outside
    std::vector<GridPiece> pieces;  // by ylo
    std::vector<FlatCells> flats;   // by row
    std::size_t max_live = 0;
    std::size_t max_row_flats = 0;  // the most flat pieces in one row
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
        Zone *zones;
        ZoneEntry *entries;
        FlatCells *rflat;         // the row's flat cells
        std::uint32_t *exitp;     // the primitives flipped past zones in the row
        std::uint32_t *rcode[2];  // two rows' records (Sweep)
        std::int8_t *rsig[2];
        std::uint8_t *rent[2];
    };
    std::size_t zone_cap() const { return max_live + max_row_flats + 1; }
    std::size_t record_cap() const { return 8 * max_live + 2 * zone_cap() + 64; }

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
        s.zones = c.take<Zone>(zone_cap());
        s.entries = c.take<ZoneEntry>(zone_cap());
        s.rflat = c.take<FlatCells>(max_row_flats + 1);
        s.exitp = c.take<std::uint32_t>(max_live + 1);
        for (int r = 0; r < 2; ++r) {
            s.rcode[r] = c.take<std::uint32_t>(record_cap());
            s.rsig[r] = c.take<std::int8_t>(record_cap());
            s.rent[r] = c.take<std::uint8_t>(zone_cap());
        }
        return s;
    }

    Impl(const Shape &shape, double u0_, double v0_, double dudx, double dudy, double dvdx,
         double dvdy, std::size_t ny_, std::size_t nx_, const ArcRows *arc_rows = nullptr)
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
        const auto add_prim = [&](std::size_t q) {
            const Primitive &prim = shape.prims[q];
            sink.prim = static_cast<std::uint32_t>(q);
            if (prim.kind == kHalfPlane) return plane_ring(prim.p, u0, v0, J, W, H, sink);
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
                if (!conic.valid) return;
                const Conic::Extremes x = conic.extremes();
                // Wholly left or right of the grid: its pieces would stay at
                // a side and cancel there.
                if (!(x.x_right.hi > 0.0) || !(x.x_left.hi < W) || !(x.y_top.hi > 0.0) ||
                    !(x.y_bottom.hi < H))
                    return;
                const std::size_t before = pieces.size();
                rim_pieces(conic, sink.prim, static_cast<std::uint32_t>(conics.size()), H, pieces);
                if (pieces.size() > before) conics.push_back(conic);
                return;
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
        };
        // A shape that is a primitive of its own and arc_rows' shape: that
        // shape's pieces, events and rims taken as they are, only its own
        // computed (the same bits as computing them all).
        if (arc_rows && arc_rows->fits(shape, u0, v0, J, ny, nx)) {
            add_prim(0);
            take_common(*arc_rows->within_->impl_, arc_rows->live_, W, H);
            return;
        }
        for (std::size_t q = 0; q < shape.count; ++q) add_prim(q);
        if (pieces.size() >= 0xFFFFFFFFu) throw std::bad_alloc();
        if (arc_rows) take_rows(*arc_rows);
        std::stable_sort(pieces.begin(), pieces.end(),
                         [](const GridPiece &p, const GridPiece &q) { return p.ylo < q.ylo; });
        std::stable_sort(flats.begin(), flats.end(),
                         [](const FlatCells &p, const FlatCells &q) { return p.row < q.row; });
        for (std::size_t k = 0, run = 0; k < flats.size(); ++k) {
            run = (k > 0 && flats[k].row == flats[k - 1].row) ? run + 1 : 1;
            max_row_flats = std::max(max_row_flats, run);
        }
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

    // This shape's pieces and flats so far are its primitive 0's; m holds
    // the rest (its primitive q is this one's q + 1), live[i] of its pieces
    // reach into row i. As the constructor: pieces stable by ylo (primitive
    // 0's first among equals, as they came first), flats by row, m's rims,
    // and the events of m with those of primitive 0's segments crossing its
    // rims, found for the pairs whose boxes meet as arc_events() finds them.
    void take_common(const Impl &m, const std::vector<std::int32_t> &live, double W, double H) {
        const auto by_y = [](const GridPiece &p, const GridPiece &q) { return p.ylo < q.ylo; };
        const auto by_row = [](const FlatCells &p, const FlatCells &q) { return p.row < q.row; };
        std::stable_sort(pieces.begin(), pieces.end(), by_y);
        std::stable_sort(flats.begin(), flats.end(), by_row);
        std::vector<GridPiece> own;
        own.swap(pieces);
        std::vector<GridPiece> theirs(m.pieces);
        for (GridPiece &p : theirs) ++p.prim;
        pieces.resize(own.size() + theirs.size());
        std::merge(own.begin(), own.end(), theirs.begin(), theirs.end(), pieces.begin(), by_y);
        if (pieces.size() >= 0xFFFFFFFFu) throw std::bad_alloc();
        std::vector<FlatCells> own_flats;
        own_flats.swap(flats);
        flats.resize(own_flats.size() + m.flats.size());
        std::merge(own_flats.begin(), own_flats.end(), m.flats.begin(), m.flats.end(),
                   flats.begin(), by_row);
        for (std::size_t k = 0, run = 0; k < flats.size(); ++k) {
            run = (k > 0 && flats[k].row == flats[k - 1].row) ? run + 1 : 1;
            max_row_flats = std::max(max_row_flats, run);
        }
        conics = m.conics;
        std::vector<double> ys;
        for (const Conic &c : conics) {
            const Conic::Extremes x = c.extremes();
            for (const GridPiece &seg : own) {
                const DD xe = seg.xlo + (seg.yhi - seg.ylo) * seg.slope;
                const double y0 = seg.ylo.hi, y1 = seg.yhi.hi;
                const double x0 = std::min(seg.xlo.hi, xe.hi), x1 = std::max(seg.xlo.hi, xe.hi);
                const bool open = x.y_bottom.hi <= y0 ? x.y_top.hi >= y0 : y1 >= x.y_bottom.hi;
                if (open && !(x1 < x.x_left.hi || x.x_right.hi < x0)) crossings(c, x0, x1, seg, ys);
            }
        }
        std::vector<std::pair<std::int64_t, double>> at;
        for (std::size_t k = 0; k < m.ev_row.size(); ++k) at.push_back({m.ev_row[k], m.ev_t[k]});
        event_pairs(ys, H, at);
        (void)W;
        // The most pieces that reach into one row: m's and primitive 0's.
        for (std::int32_t n : live) max_live = std::max(max_live, static_cast<std::size_t>(n));
        const std::int64_t rows = static_cast<std::int64_t>(ny);
        std::int64_t lo = rows, hi = -1;
        for (const GridPiece &p : own) {
            if (p.r1 < p.r0 || p.r1 < 0 || p.r0 >= rows) continue;
            lo = std::min(lo, std::max<std::int64_t>(p.r0, 0));
            hi = std::max(hi, std::min(p.r1, rows - 1));
        }
        for (std::int64_t r = lo; r <= hi; ++r) {
            std::size_t n = static_cast<std::size_t>(live[static_cast<std::size_t>(r)]);
            for (const GridPiece &p : own) n += p.r0 <= r && r <= p.r1;
            max_live = std::max(max_live, n);
        }
    }

    static bool same_conic(const Conic &a, const Conic &b) {
        return a.E[0] == b.E[0] && a.E[1] == b.E[1] && a.A[0][0] == b.A[0][0] &&
               a.A[0][1] == b.A[0][1] && a.A[1][0] == b.A[1][0] && a.A[1][1] == b.A[1][1] &&
               a.rho == b.rho;
    }
    // Each arc of primitive q >= 1 takes the rows of the same arc of
    // primitive q - 1 of arc_rows' shape, where it is that arc bit for bit.
    void take_rows(const ArcRows &rows) {
        for (GridPiece &p : pieces) {
            if (!p.arc() || p.prim == 0) continue;
            for (const ArcRows::Arc &a : rows.arcs())
                if (a.prim + 1 == p.prim && a.quarter == p.quarter && a.xlo == p.xlo &&
                    a.ylo == p.ylo && a.yhi == p.yhi && a.xend == p.xend &&
                    same_conic(a.conic, conics[p.curve])) {
                    p.rows = a.pos.data();
                    p.rows_first = a.first;
                    p.rows_n = a.pos.size();
                    break;
                }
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
                    crossings(conics[r.id], it.x0, it.x1, pieces[kNoCurve ^ it.id], ys);
                }
            }
            if (rim) {
                prune(segs_open, it.y0);
                for (const Box &g : segs_open) {
                    if (!meet(it, g)) continue;
                    crossings(conics[it.id], g.x0, g.x1, pieces[kNoCurve ^ g.id], ys);
                }
                rims_open.push_back(it);
            } else {
                segs_open.push_back(it);
            }
        }
        std::vector<std::pair<std::int64_t, double>> at;
        event_pairs(ys, H, at);
    }

    // Where segment seg (of columns x0 .. x1) crosses rim c, unless its box
    // lies inside the rim (then, the rim's inside being convex, it does
    // not): the box's corners tested in doubles with a margin a million
    // times their rounding, so that no pair skipped has a crossing to find.
    static void crossings(const Conic &c, double x0, double x1, const GridPiece &seg,
                          std::vector<double> &ys) {
        bool inside = true;
        for (double X : {x0, x1})
            for (double Y : {seg.ylo.hi, seg.yhi.hi}) {
                const double t0 = c.Ad[0][0] * X + c.Ad[0][1] * Y,
                             t1 = c.Ad[1][0] * X + c.Ad[1][1] * Y;
                const double g0 = c.E[0].hi + t0, g1 = c.E[1].hi + t1;
                const double m0 = std::fabs(c.E[0].hi) + std::fabs(t0),
                             m1 = std::fabs(c.E[1].hi) + std::fabs(t1);
                inside = inside && g0 * g0 + g1 * g1 - c.rho2 < -0x1p-30 * (m0 * m0 + m1 * m1);
            }
        if (!inside) segment_crossings(c, seg.xlo, seg.ylo, seg.yhi, seg.slope, ys);
    }

    // The heights ys inside rows of the grid as (row, offset) pairs, with
    // those in `at`, sorted and each once: the events.
    void event_pairs(const std::vector<double> &ys, double H,
                     std::vector<std::pair<std::int64_t, double>> &at) {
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
        if (p.arc()) {
            if (t == 0.0 && p.rows) {
                const std::uint64_t k =
                    static_cast<std::uint64_t>(static_cast<std::int64_t>(i) - p.rows_first);
                if (k < p.rows_n) return p.rows[k];
            }
            return arc_position(p, i, t);
        }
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

    // Piece L's position at height t of row i. Its ends in the row (tlo,
    // thi) come from position(), which depends on the piece and the height
    // alone; a segment's positions between them are carried from the one at
    // tlo along its slope: with d = t - tlo in [0, 1], x = a + d * slope,
    // whose offset a.f + d * slope rounds twice more, a few ulps of
    // max(1, |slope|) cells.
    RowPos position_in_row(const LivePiece &L, std::size_t i, double t) const {
        const GridPiece &p = pieces[L.id];
        if (t == L.thi) return L.top;
        if (t == L.tlo) return L.a;
        if (p.arc()) return position(p, i, t);
        const double d = t - L.tlo;
        const double F = L.a.f + (d * p.slope.hi + d * p.slope.lo);
        const double Fi = floor_int(F);
        double c = static_cast<double>(L.a.c) + Fi, f = F - Fi;
        if (!(f >= 0.0)) f = 0.0;
        if (f >= 1.0) c += 1.0, f = 0.0;
        if (!(c >= 0.0)) return {0, 0.0};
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
    // crossings with the sides split strips) is held at that side: straight,
    // and at the side itself where an end lies off it by more than kTouch.
    // The strip ends at its crossing of the side rounded to a double, and
    // where the arc is nearly level there (a rim of curvature radius rho
    // pixels near its horizontal tangent moves sqrt(2 rho / dy) cells a row
    // at dy rows from it) its position at that height lies inside by its
    // slope times that rounding (1e-5 of a cell at rho = 1e12, the row's
    // width at 1e16): walked straight to it, the strip would take the
    // triangle between, half that times its height, for the arc's.
    void walk_arc(const Scratch &s, double sigma, const GridPiece &p, RowPos pb, RowPos pt,
                  double tb, double tt, std::size_t i) const {
        const Conic &c = conics[p.curve];
        // Monotone in x, the arc lies between its ends: with neither in the
        // first or the last column it is inside the grid; otherwise its
        // middle says on which side of the grid's side it runs.
        const std::int64_t last = static_cast<std::int64_t>(nx) - 1;
        if (std::min(pb.c, pt.c) < 1 || std::max(pb.c, pt.c) >= last) {
            const DD xm =
                c.x_at(two_sum(static_cast<double>(i), 0.5 * (tb + tt)), right_half(p.quarter));
            if (!(xm.hi > 0.0 && xm.hi < static_cast<double>(nx))) {
                const RowPos side = xm.hi > 0.0 ? RowPos{last, 1.0} : RowPos{0, 0.0};
                const auto off = [&](RowPos q) {
                    return std::fabs(static_cast<double>(q.c - side.c) + (q.f - side.f)) > kTouch;
                };
                if (!off(pb) && !off(pt)) return walk(s, sigma, pb, pt, tb, tt);
                // The cells between an end and the side, which the arc
                // crosses within the rounding of the strip's end, are
                // entered, at no height.
                if (off(pb)) walk(s, sigma, pb, side, tb, tb);
                walk(s, sigma, side, side, tb, tt);
                if (off(pt)) walk(s, sigma, side, pt, tt, tt);
                return;
            }
        }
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

    // A row's sweep state beyond the scratch arrays, and the record of its
    // strips kept for the next row: a strip's signs depend on the state left
    // of its zone and on its pieces' order and groups alone, so where a
    // row's zones, strips, pieces and groups are the last row's (most rows of
    // most shapes), so are its states and signs, and no expression is
    // walked. The record holds, in order, a marker per zone (with, for a
    // zone passed left of a window, the pieces whose parity carries the
    // state past it), and per strip its count of pieces, their codes (the
    // piece, and its group's parity in bit 31) and signs; and per zone swept
    // the value left of it, and the value right of the last one.
    struct Sweep {
        static constexpr std::uint32_t kZone = 0xFFFFFFFFu, kPassed = 0xFFFFFFFEu;
        const Scratch &s;
        std::size_t cap;
        int cur = 0;
        std::size_t len[2] = {0, 0};
        bool valid[2] = {false, false}, tail[2] = {false, false};
        std::size_t pos = 0, nzone = 0;
        bool matching = false, recording = false;
        std::size_t applied = 0;  // zones whose parity has passed into the state
        std::size_t nexit = 0;    // s.exitp's primitives
        int prev() const { return 1 - cur; }
        void begin_row() {
            pos = nzone = applied = nexit = 0;
            matching = valid[prev()];
            recording = true;
        }
        // Item v at the record's position: does the last row's agree?
        bool agrees(std::uint32_t v) const {
            return matching && recording && pos < len[prev()] && s.rcode[prev()][pos] == v;
        }
        // Item v recorded (its sign, if a piece's, once known); past the
        // record's room the row is not recorded, nor compared any more.
        void put(std::uint32_t v) {
            if (!recording) return;
            if (pos == cap) {
                recording = false;
                return;
            }
            s.rcode[cur][pos] = v;
            s.rsig[cur][pos] = 0;
            ++pos;
        }
        void end_row(bool tail_value) {
            valid[cur] = recording;
            len[cur] = pos;
            tail[cur] = tail_value;
            cur = prev();
        }
    };

    // Piece L's positions at both ends in row i, and the cells between (an
    // arc is monotone).
    void exact_cells(const GridPiece &p, std::size_t i, LivePiece &L) const {
        L.a = (L.at_row == i && L.at_t == L.tlo) ? L.t : position(p, i, L.tlo);
        L.top = position(p, i, L.thi);
        L.clo = std::min(L.a.c, L.top.c);
        L.chi = std::max(L.a.c, L.top.c);
    }
    // Cells that hold those of segment p in row i, from its line in plain
    // doubles: a margin of two cells and 2^-30 of the terms, a million times
    // what the rounding of either computation can reach.
    void cells_bound(const GridPiece &p, std::size_t i, LivePiece &L) const {
        const double row = static_cast<double>(i);
        const double d0 = (row + L.tlo) - p.ylo.hi, d1 = (row + L.thi) - p.ylo.hi;
        const double x0 = p.xlo.hi + d0 * p.slope.hi, x1 = p.xlo.hi + d1 * p.slope.hi;
        const double m =
            2.0 + 0x1p-30 * (std::fabs(p.xlo.hi) +
                             std::fabs(p.slope.hi) * (row + 1.0 + std::fabs(p.ylo.hi)));
        const double lo = std::min(x0, x1) - m, hi = std::max(x0, x1) + m;
        const double last = static_cast<double>(nx) - 1.0;
        L.clo = lo > 0.0 ? static_cast<std::int64_t>(std::min(lo, last)) : 0;  // NaN: 0
        L.chi = hi < last ? static_cast<std::int64_t>(std::max(hi, 0.0))
                          : static_cast<std::int64_t>(last);
    }
    // The row's pieces order[0 .. nin) (by their first cells) and flat cells
    // rflat[0 .. nf) (by theirs) grouped where their cells come within
    // three cells of each other, each group handed to take in turn.
    template <class Take>
    void group(const Scratch &s, std::size_t nin, std::size_t nf, Take &&take) const {
        Zone z{0, 0, 0, 0, 0, 0, false};
        bool open = false;
        for (std::size_t k = 0, f = 0; k < nin || f < nf;) {
            const LivePiece *L = k < nin ? &s.live[s.order[k]] : nullptr;
            const bool piece = f == nf || (L && L->clo <= s.rflat[f].c0);
            const std::int64_t c0 = piece ? L->clo : s.rflat[f].c0;
            const std::int64_t c1 = piece ? L->chi : s.rflat[f].c1;
            if (open && c0 > z.c1 + 3) take(z), open = false;
            if (!open) {
                const std::uint32_t pk = static_cast<std::uint32_t>(k),
                                    fk = static_cast<std::uint32_t>(f);
                z = {pk, pk, fk, fk, c0, c1, false};
                open = true;
            }
            z.c1 = std::max(z.c1, c1);
            if (piece) {
                z.arcs |= pieces[L->id].arc();
                z.p1 = static_cast<std::uint32_t>(++k);
            } else {
                z.f1 = static_cast<std::uint32_t>(++f);
            }
        }
        if (open) take(z);
    }

    // The parity of zones applied .. upto - 1 into the state: the pieces of
    // each that reach its top (those of its last strip).
    void pass_zones(const Scratch &s, Sweep &sw, std::size_t upto) const {
        for (; sw.applied < upto; ++sw.applied) {
            const Zone &z = s.zones[sw.applied];
            for (std::size_t k = z.p0; k < z.p1; ++k) {
                const LivePiece &L = s.live[s.order[k]];
                if (!(L.thi == 1.0 && L.tlo < L.thi)) continue;
                const std::uint32_t prim = pieces[L.id].prim;
                expr.flip(s.count, s.value, s.member, prim);
                s.exitp[sw.nexit++] = prim;
            }
        }
    }
    // The last row's record stops agreeing in zone zi: the state is brought
    // to the one left of it.
    void diverge(const Scratch &s, Sweep &sw, std::size_t zi) const {
        sw.matching = false;
        pass_zones(s, sw, zi);
    }

    // Rows i0 .. i1 - 1, their cells j0 .. j1 - 1, into rows of `stride` doubles.
    //
    // A row is cut into zones: its pieces, by the first cell each reaches in
    // the row, and its flat pieces' cells, grouped where their cells come
    // within three cells of each other. No two zones cross or share a cell,
    // and the shape's value between two zones is the same all up the row
    // (the pieces of a ring that meet at a vertex meet in one zone, and so do
    // the ends of a flat piece and the cells between): each zone is swept on
    // its own, in strips cut at its own pieces' ends (and, where it holds an
    // arc, at the row's arc crossings), from the expression's state left of
    // it, which the parity of its pieces then carries past it. A cell's bits
    // so depend on its zone's pieces and on exact booleans from the others
    // alone, and a window sweeps only the zones that reach into it.
    void raster_rows(std::size_t i0, std::size_t i1, std::size_t j0, std::size_t j1, double *out,
                     std::size_t stride, const Scratch &s, bool stream) const {
        std::memset(s.acc, 0, nx * sizeof(double));
        std::memset(s.cov, 0, nx * sizeof(double));
        std::memset(s.mark, 0, (nx + 63) / 64 * sizeof(std::uint64_t));
        expr.reset(s.count, s.value, s.member);
        std::size_t next = 0, nlive = 0, nfree = max_live;
        for (std::size_t k = 0; k < max_live; ++k)
            s.free[k] = static_cast<std::uint32_t>(max_live - 1 - k);
        LivePiece *live = s.live;
        std::uint32_t *order = s.order;
        RowStore store(stream);
        std::size_t fnext = static_cast<std::size_t>(
            std::lower_bound(flats.begin(), flats.end(), static_cast<std::int64_t>(i0),
                             [](const FlatCells &f, std::int64_t r) { return f.row < r; }) -
            flats.begin());
        std::size_t enext = static_cast<std::size_t>(
            std::lower_bound(ev_row.begin(), ev_row.end(), static_cast<std::int64_t>(i0)) -
            ev_row.begin());
        Sweep sw{s, record_cap()};
        const std::int64_t jlo = static_cast<std::int64_t>(j0), jhi = static_cast<std::int64_t>(j1);
        const bool window = j0 > 0 || j1 < nx;
        const auto by_cells = [live](std::uint32_t p, std::uint32_t q) {
            const LivePiece &a = live[p], &b = live[q];
            return a.clo != b.clo ? a.clo < b.clo : a.id < b.id;
        };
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
            // yhi - r1 rounded once), their positions at both ends, and the
            // cells between (an arc is monotone).
            for (std::size_t k = 0; k < nlive; ++k) {
                LivePiece &L = live[order[k]];
                const GridPiece &p = pieces[L.id];
                L.tlo = row == p.r0 ? p.yf : 0.0;
                L.thi = row == p.r1 ? p.t1 : 1.0;
                if (L.at_t == 1.0) L.at_row += 1, L.at_t = 0.0;
                L.wsig = 0;
                L.sigma = 0;
                if (!(L.tlo < L.thi)) {
                    L.clo = INT64_MAX;  // of no height in the row: in no zone
                    continue;
                }
                if (window && !p.arc()) {
                    cells_bound(p, i, L);
                    continue;
                }
                exact_cells(p, i, L);
            }
            std::size_t nf = 0;
            for (; fnext < flats.size() && flats[fnext].row == row; ++fnext)
                s.rflat[nf++] = flats[fnext];
            for (std::size_t k = 1; k < nf; ++k)
                for (std::size_t m = k; m > 0 && s.rflat[m].c0 < s.rflat[m - 1].c0; --m)
                    std::swap(s.rflat[m], s.rflat[m - 1]);
            insertion_sort(order, nlive, by_cells);
            std::size_t nin = nlive;
            while (nin > 0 && live[order[nin - 1]].clo == INT64_MAX) --nin;
            // A window: the groups that the bounds make (each a union of
            // zones, the bounds holding the cells) and that reach into it
            // take their pieces' exact positions; the others stay as they
            // are, passed or left out whole.
            if (window) {
                group(s, nin, nf, [&](const Zone &z) {
                    if (z.c1 < jlo || z.c0 >= jhi) return;
                    for (std::size_t k = z.p0; k < z.p1; ++k) {
                        LivePiece &L = live[order[k]];
                        exact_cells(pieces[L.id], i, L);
                    }
                });
                insertion_sort(order, nin, by_cells);
            }
            // The zones, from the pieces and the flat cells by their first
            // cells.
            std::size_t nz = 0;
            group(s, nin, nf, [&](const Zone &z) { s.zones[nz++] = z; });
            const std::size_t ebegin = enext;
            while (enext < ev_row.size() && ev_row[enext] == row) ++enext;
            // The zones that reach into cells j0 .. j1 - 1 are swept; those
            // left of them pass their parity into the state.
            sw.begin_row();
            std::size_t zend = 0;
            for (; zend < nz && s.zones[zend].c0 < jhi; ++zend) {
                const std::size_t zi = zend;
                const Zone &z = s.zones[zi];
                if (z.c1 < jlo) {
                    if (!sw.agrees(Sweep::kPassed)) diverge(s, sw, zi);
                    sw.put(Sweep::kPassed);
                    for (std::size_t k = z.p0; k < z.p1; ++k) {
                        const LivePiece &L = live[order[k]];
                        if (!(L.thi == 1.0 && L.tlo < L.thi)) continue;
                        if (!sw.agrees(L.id)) diverge(s, sw, zi);
                        sw.put(L.id);
                    }
                    continue;
                }
                if (!sw.agrees(Sweep::kZone)) diverge(s, sw, zi);
                sw.put(Sweep::kZone);
                // A flat piece's cells are entered.
                for (std::size_t f = z.f0; f < z.f1; ++f)
                    for (std::int64_t m = s.rflat[f].c0; m <= s.rflat[f].c1; ++m)
                        s.mark[static_cast<std::size_t>(m) / 64] |=
                            std::uint64_t{1} << (static_cast<std::size_t>(m) % 64);
                if (!sw.matching) pass_zones(s, sw, zi);
                // The value left of the zone: the state's, or where the
                // record agrees so far, the last row's.
                bool entry;
                if (sw.matching)
                    entry = s.rent[sw.prev()][sw.nzone] != 0;
                else
                    entry = s.value[0] != 0;
                if (sw.recording) s.rent[sw.cur][sw.nzone] = entry;
                s.entries[sw.nzone++] = {std::max<std::int64_t>(z.c0 - 1, 0), entry};
                std::size_t ne = 0;
                s.ev[ne++] = 0.0;
                s.ev[ne++] = 1.0;
                for (std::size_t k = z.p0; k < z.p1; ++k) {
                    const LivePiece &L = live[order[k]];
                    if (L.tlo > 0.0) s.ev[ne++] = L.tlo;
                    if (L.thi < 1.0) s.ev[ne++] = L.thi;
                }
                if (z.arcs)
                    for (std::size_t e = ebegin; e < enext; ++e) s.ev[ne++] = ev_t[e];
                if (ne == 2 && (z.p1 - z.p0 == 1 || !z.arcs) &&
                    whole_row_zone(i, order + z.p0, z.p1 - z.p0, s, sw, zi))
                    continue;
                std::sort(s.ev, s.ev + ne);
                ne = static_cast<std::size_t>(std::unique(s.ev, s.ev + ne) - s.ev);
                for (std::size_t e = 0; e + 1 < ne; ++e)
                    strip(i, s.ev[e], s.ev[e + 1], order + z.p0, z.p1 - z.p0, s, sw, zi,
                          e + 2 == ne);
                // The walks still open end where their pieces last reached.
                for (std::size_t k = z.p0; k < z.p1; ++k) {
                    const LivePiece &L = live[order[k]];
                    if (L.wsig) walk(s, L.wsig, L.wpos, L.t, L.wt, L.at_t);
                }
            }
            // The value right of the last zone swept.
            bool tail;
            if (sw.matching && sw.recording && sw.pos == sw.len[sw.prev()]) {
                tail = sw.tail[sw.prev()];
            } else {
                diverge(s, sw, zend);
                tail = s.value[0] != 0;
            }
            emit(out, s, store, j0, j1, sw.nzone, tail);
            // Back to every primitive outside: flipped back, or where that
            // costs more than copying the state afresh (a flip climbs the
            // tree, a reset copies a few bytes a node), reset.
            if (64 * sw.nexit < expr.nodes())
                for (std::size_t k = 0; k < sw.nexit; ++k)
                    expr.flip(s.count, s.value, s.member, s.exitp[k]);
            else if (sw.nexit > 0)
                expr.reset(s.count, s.value, s.member);
            sw.end_row(tail);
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

    // Slots by their pieces' keys (ties by piece: a total order).
    static auto by_key(const LivePiece *live) {
        return [live](std::uint32_t p, std::uint32_t q) {
            const LivePiece &a = live[p], &b = live[q];
            if (a.kc != b.kc) return a.kc < b.kc;
            if (a.kf != b.kf) return a.kf < b.kf;
            return a.id < b.id;
        };
    }

    // The signs of the pieces span[0 .. ns) of a strip of zone zi, sorted,
    // from the state left of the zone. `keep`: the zone's last strip, whose
    // flips stay as the state past the zone.
    void signs(const std::uint32_t *span, std::size_t ns, const Scratch &s, Sweep &sw,
               std::size_t zi, bool keep) const {
        LivePiece *live = s.live;
        // Left to right, the shape's value changes where a piece (or a
        // group of identical ones) flips it: +1 entering, -1 leaving.
        // The signs depend on the state left of the zone and on the
        // pieces' order and groups alone: where the last row's record
        // agrees so far, they are its signs.
        const std::size_t at = sw.pos;
        bool agree = sw.agrees(static_cast<std::uint32_t>(ns));
        sw.put(static_cast<std::uint32_t>(ns));
        for (std::size_t k = 0, g = 0; k < ns; ++k) {
            if (k > 0 && !same(live[span[k]], live[span[k - 1]])) ++g;
            const std::uint32_t code = live[span[k]].id ^ (static_cast<std::uint32_t>(g & 1) << 31);
            agree = agree && sw.agrees(code);
            if (agree) live[span[k]].sigma = s.rsig[sw.prev()][sw.pos];
            sw.put(code);
        }
        if (!agree) {
            if (sw.matching) diverge(s, sw, zi);
            bool v = s.value[0] != 0;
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
            // Back to the state left of the zone; but the zone's last
            // strip holds the pieces that reach its top, whose parity
            // carries the state past the zone (pass_zones): there the
            // state stays.
            if (keep) {
                for (std::size_t k = 0; k < ns; ++k)
                    s.exitp[sw.nexit++] = pieces[live[span[k]].id].prim;
                sw.applied = zi + 1;
            } else {
                for (std::size_t k = 0; k < ns; ++k)
                    expr.flip(s.count, s.value, s.member, pieces[live[span[k]].id].prim);
            }
        }
        if (sw.recording)
            for (std::size_t k = 0; k < ns; ++k) s.rsig[sw.cur][at + 1 + k] = live[span[k]].sigma;
    }

    // A zone whose pieces all span the row, with at most one arc and one
    // piece if so: one strip, [0, 1], the walks from the pieces' positions
    // at the row's bottom to those at its top, as strip() walks them. False
    // (nothing done) where two of them cross: strip() splits it.
    bool whole_row_zone(std::size_t i, std::uint32_t *cand, std::size_t n, const Scratch &s,
                        Sweep &sw, std::size_t zi) const {
        LivePiece *live = s.live;
        std::uint32_t *span = s.span;
        for (std::size_t k = 0; k < n; ++k) {
            LivePiece &L = live[cand[k]];
            L.b = L.a;
            L.t = L.top;
            L.at_row = i;
            L.at_t = 1.0;
            key(L);
            L.exact_key = true;
            span[k] = cand[k];
        }
        if (n > 1) {
            insertion_sort(span, n, by_key(live));
            for (std::size_t k = 0; k + 1 < n; ++k) {
                const LivePiece &a = live[span[k]], &b = live[span[k + 1]];
                const double db = static_cast<double>(a.b.c - b.b.c) + (a.b.f - b.b.f);
                const double dt = static_cast<double>(a.t.c - b.t.c) + (a.t.f - b.t.f);
                if ((db > kTouch && dt < -kTouch) || (db < -kTouch && dt > kTouch)) return false;
            }
        }
        signs(span, n, s, sw, zi, true);
        for (std::size_t k = 0; k < n; ++k) {
            const LivePiece &L = live[span[k]];
            if (!L.sigma) continue;
            const GridPiece &p = pieces[L.id];
            if (p.arc())
                walk_arc(s, L.sigma, p, L.a, L.top, 0.0, 1.0, i);
            else
                walk(s, L.sigma, L.a, L.top, 0.0, 1.0);
        }
        std::copy(span, span + n, cand);
        return true;
    }

    // One strip of row i in zone zi, whose pieces are cand[0 .. n): the
    // pieces spanning it, split at crossings, and each accumulated with the
    // sign of the shape's change across it.
    void strip(std::size_t i, double tb, double tt, std::uint32_t *cand, std::size_t n,
               const Scratch &s, Sweep &sw, std::size_t zi, bool last) const {
        LivePiece *live = s.live;
        std::uint32_t *span = s.span;
        std::size_t ns = 0;
        for (std::size_t k = 0; k < n; ++k) {
            LivePiece &L = live[cand[k]];
            if (L.tlo <= tb && L.thi >= tt && L.tlo < L.thi) {
                L.b = (L.at_row == i && L.at_t == tb) ? L.t : position_in_row(L, i, tb);
                L.spanning = true;
                span[ns++] = cand[k];
            }
        }
        if (ns == 0) {
            // An empty strip is recorded too: where it is a zone's last, the
            // state past the zone differs from that of a strip with pieces.
            if (!sw.agrees(0)) diverge(s, sw, zi);
            sw.put(0);
            return;
        }
        const auto less = by_key(live);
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
                L.t = position_in_row(L, i, t);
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
        // Sub-strips made so far. Where a segment touches a rim or runs
        // within rounding of one, their gap at a sub-strip's bottom may stay
        // a little beyond kTouch on the wrong side of their order at the top
        // (a steep segment's positions are within 14u max(1, |s|) of its edge,
        // more than kTouch = 32u): the crossing interpolated between lies
        // |db| / |db - dt| of the way up, some 1e-12, there the gap is as far
        // beyond again, and one strip becomes millions; so too towards a
        // crossing with an arc near its rim's extreme, whose x grows as the
        // square root of the height. No strip needs more sub-strips than its
        // pieces have crossings, C(ns, 2) (the rims' crossings are events),
        // with a few more for each; past kMaxSplits + ns^2 (crossing_height,
        // strips.h) two pieces meet at a bottom where their gap is within
        // kTouch max(1, |s|) of the steeper one (both roundings, 28u max(1,
        // |s|)) or within 2^-30 of their gap at the top, and a crossing
        // interpolated within 2^-10 of the way up is split at the middle
        // instead. A crossing so left out lies within 2^-30 of the sub-strip
        // above its bottom, and taking the two in their order at the top over
        // all of it costs the triangle between them, |db| (x - cb) / 2 <=
        // 2^-60 |dt| (ct - cb); a split off a crossing costs nothing. Below
        // that limit (every strip but such tangencies) the splits are
        // kTouch's alone, as they were.
        const std::size_t relax = relaxed_after(ns);
        std::size_t made = 0;
        const auto steep = [&](const LivePiece &L) {
            const GridPiece &p = pieces[L.id];
            return p.arc() ? 1.0 : std::max(1.0, std::fabs(p.slope.hi));
        };
        for (;; ++made) {
            double ct = tt;
            tops(ct);
            for (int splits = 0; splits < kMaxSplits; ++splits) {
                // The lowest crossing of two neighbours strictly inside.
                double tc = ct;
                for (std::size_t k = 0; k + 1 < ns; ++k) {
                    const LivePiece &a = live[span[k]], &b = live[span[k + 1]];
                    const double db = static_cast<double>(a.b.c - b.b.c) + (a.b.f - b.b.f);
                    const double dt = static_cast<double>(a.t.c - b.t.c) + (a.t.f - b.t.f);
                    const double st = made >= relax ? std::max(steep(a), steep(b)) : 0.0;
                    const double x = crossing_height(cb, ct, db, dt, st);
                    if (x > cb && x < tc) tc = x;
                }
                if (!(tc < ct)) break;
                ct = tc;
                tops(ct);
            }
            signs(span, ns, s, sw, zi, last && ct == tt);
            // An arc is walked strip by strip; a segment's walk goes on
            // while its sign stays, and ends (at the strip's bottom) where it
            // changes.
            for (std::size_t k = 0; k < ns; ++k) {
                LivePiece &L = live[span[k]];
                const GridPiece &p = pieces[L.id];
                if (p.arc()) {
                    if (L.sigma) walk_arc(s, L.sigma, p, L.b, L.t, cb, ct, i);
                    continue;
                }
                if (L.sigma == L.wsig) continue;
                if (L.wsig) walk(s, L.wsig, L.wpos, L.b, L.wt, cb);
                L.wsig = L.sigma;
                L.wpos = L.b;
                L.wt = cb;
            }
            if (ct == tt) break;
            cb = ct;
            for (std::size_t k = 0; k < ns; ++k) live[span[k]].b = live[span[k]].t;
        }
        // The spanning pieces move to the front in their sorted order (the
        // others keep theirs), so that the next sort starts sorted.
        std::size_t w = 0;
        for (std::size_t k = 0; k < ns; ++k) s.tmp[w++] = span[k];
        for (std::size_t k = 0; k < n; ++k)
            if (!live[cand[k]].spanning) s.tmp[w++] = cand[k];
        for (std::size_t k = 0; k < ns; ++k) live[span[k]].spanning = false;
        std::copy(s.tmp, s.tmp + n, cand);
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
    //
    // The cells before a zone's first entered one take the shape's value
    // left of the zone (nzones of them in s.entries, by their first cells),
    // and those after the last zone's, `tail`: exact booleans, so that a
    // cell's bits depend on no zone but its own.
    void emit(double *out, const Scratch &s, RowStore &store, std::size_t j0, std::size_t j1,
              std::size_t nzones, bool tail) const {
        const std::size_t words = (nx + 63) / 64;
        double run = outside ? 1.0 : 0.0;
        std::size_t j = 0;  // cells before j are written
        std::size_t zi = 0;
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
                bool entered = false;
                for (; zi < nzones && static_cast<std::int64_t>(m) >= s.entries[zi].start; ++zi)
                    run = s.entries[zi].value ? 1.0 : 0.0, entered = true;
                if (m > j) {
                    if (!entered) run = whole(run);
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
        if (j < nx) fill(j, nx, tail ? 1.0 : 0.0);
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
    void run(std::size_t i0, std::size_t i1, std::size_t j0, std::size_t j1, double *out,
             void *scratch, bool stream) const {
        j1 = std::min(j1, nx);
        if (i1 <= i0 || j1 <= j0) return;
        const std::size_t w = j1 - j0;
        switch (mode) {
        case kZero:
            std::fill(out, out + (i1 - i0) * w, 0.0);
            return;
        case kCentres:
            return centre_rows(i0, i1, j0, j1, out);
        case kRaster: {
            ScratchLayout c(scratch);
            return raster_rows(i0, i1, j0, j1, out, w, carve(c), stream);
        }
        }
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
                             double dvdx, double dvdy, std::size_t ny, std::size_t nx,
                             const ArcRows *arcs)
    : impl_(new Impl(shape, u0, v0, dudx, dudy, dvdx, dvdy, ny, nx, arcs)) {}

ArcRows::ArcRows(const Shape &shape, double u0, double v0, double dudx, double dudy, double dvdx,
                 double dvdy, std::size_t ny, std::size_t nx)
    : within_(new PolygonAffine(shape, u0, v0, dudx, dudy, dvdx, dvdy, ny, nx)),
      arcs_(new std::vector<Arc>),
      count_(shape.count) {
    PolygonAffine::Impl &m = *within_->impl_;
    if (m.mode != PolygonAffine::Impl::kRaster) return;
    const std::int64_t rows = static_cast<std::int64_t>(ny);
    std::size_t n = 0;
    for (const GridPiece &p : m.pieces) n += p.arc() && p.r1 >= 0 && p.r0 < rows;
    arcs_->reserve(n);  // the pieces point into their positions
    for (GridPiece &p : m.pieces) {
        if (!p.arc() || p.r1 < 0 || p.r0 >= rows) continue;
        const std::int64_t first = std::max<std::int64_t>(p.r0, 0);
        const std::int64_t last = std::min<std::int64_t>(p.r1 + 1, rows);
        Arc a{p.prim, p.quarter, p.xlo, p.ylo, p.yhi, p.xend, m.conics[p.curve], first, {}};
        for (std::int64_t i = first; i <= last; ++i)
            a.pos.push_back(m.position(p, static_cast<std::size_t>(i), 0.0));
        arcs_->push_back(std::move(a));
        p.rows = arcs_->back().pos.data();
        p.rows_first = first;
        p.rows_n = arcs_->back().pos.size();
    }
    live_.assign(ny + 1, 0);
    for (const GridPiece &p : m.pieces) {
        if (p.r1 < p.r0 || p.r1 < 0 || p.r0 >= rows) continue;
        ++live_[static_cast<std::size_t>(std::max<std::int64_t>(p.r0, 0))];
        --live_[static_cast<std::size_t>(std::min(p.r1 + 1, rows))];
    }
    for (std::size_t i = 1; i <= ny; ++i) live_[i] += live_[i - 1];
}

bool ArcRows::fits(const Shape &shape, double u0, double v0, const double J[4], std::size_t ny,
                   std::size_t nx) const {
    const PolygonAffine::Impl &m = *within_->impl_;
    if (m.mode != PolygonAffine::Impl::kRaster || shape.count != count_ + 1 || m.ny != ny ||
        m.nx != nx || m.u0 != u0 || m.v0 != v0)
        return false;
    for (int k = 0; k < 4; ++k)
        if (m.J[k] != J[k]) return false;
    const PrimitiveKind kind = shape.prims[0].kind;
    return kind == kRingSet || kind == kHalfPlane;  // no rim: m's rims keep their indices
}

ArcRows::~ArcRows() = default;

PolygonAffine::~PolygonAffine() = default;

std::size_t PolygonAffine::scratch_bytes() const {
    if (impl_->mode != Impl::kRaster) return 0;
    ScratchLayout c(nullptr);
    impl_->carve(c);
    return c.size();
}

// Rows of the whole grid stream by the image's size (a band of the bindings
// is far below kStreamMin); a window, its own output, by its own.
void PolygonAffine::rows(std::size_t i0, std::size_t i1, double *out, void *scratch) const {
    impl_->run(i0, i1, 0, impl_->nx, out, scratch, impl_->ny * impl_->nx >= kStreamMin);
}

void PolygonAffine::window(std::size_t i0, std::size_t i1, std::size_t j0, std::size_t j1,
                           double *out, void *scratch) const {
    const std::size_t n = i1 > i0 && j1 > j0 ? (i1 - i0) * (j1 - j0) : 0;
    impl_->run(i0, i1, j0, j1, out, scratch, n >= kStreamMin);
}
}  // namespace fenwok
