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
#include <new>
#include <utility>
#include <vector>

#include "kernels/config.h"
#include "kernels/dd.h"
#include "kernels/polygon/clip.h"
#include "kernels/polygon/edges.h"
#include "kernels/polygon/polygon.h"
#include "kernels/polygon/scratch.h"
#include "kernels/polygon/stores.h"
#include "kernels/polygon/strips.h"

namespace fenwok {
using namespace polygon;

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

// A piece of a clipped ring in the corner pixel frame, ylo < yhi:
// x(Y) = xlo + (Y - ylo) * slope, with xlo = xi + xf and ylo = yi + yf
// split into integers and offsets in [0, 1].
struct GridPiece {
    DD xlo, ylo, yhi, slope;
    double xi, xf, yi, yf;
    double sh, sl;        // slope.hi = sh + sl, halves of 26 and 27 bits
    std::int64_t r0, r1;  // the rows it reaches into: its lower end's, its upper end's
    double t1;            // yhi - r1 in (0, 1]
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
    bool spanning;  // spans the current strip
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
    double right;  // the grid's right side: pieces along it add nothing
    double top;    // the grid's height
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

struct PolygonAffine::Impl {
    enum Mode { kZero, kCentres, kRaster } mode = kZero;
    std::size_t ny = 0, nx = 0;
    double u0 = 0.0, v0 = 0.0, J[4] = {0.0, 0.0, 0.0, 0.0};
    std::vector<GridPiece> pieces;  // by ylo
    std::vector<FlatCells> flats;   // by row
    std::size_t max_live = 0;
    std::vector<Edge> edges;  // kCentres: the point test
    RayIndex ray;

    struct Scratch {
        double *acc, *cov;
        std::uint64_t *mark;         // cells a piece entered
        LivePiece *live;             // slots
        std::uint32_t *order, *tmp;  // the slots in use, in their last sorted order
        std::uint32_t *free;         // the slots not in use
        std::uint32_t *span;
        double *ev;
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
        s.ev = c.take<double>(2 * max_live + 2);
        return s;
    }

    Impl(const Rings &rings, double u0_, double v0_, double dudx, double dudy, double dvdx,
         double dvdy, std::size_t ny_, std::size_t nx_)
        : ny(ny_), nx(nx_), u0(u0_), v0(v0_), J{dudx, dudy, dvdx, dvdy} {
        if (ny == 0 || nx == 0) return;
        for (double g : {u0, v0, dudx, dudy, dvdx, dvdy})
            if (!std::isfinite(g)) return;  // every pixel 0
        const ScaledJacobian S(dudx, dudy, dvdx, dvdy);
        if (S.singular) {
            mode = kCentres;
            edges = collect_edges(rings);
            ray.build(edges);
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
        bool world_clip = false;
        if (std::isfinite(bx0) && std::isfinite(bx1) && std::isfinite(by0) && std::isfinite(by1)) {
            const std::size_t nv = rings.count ? rings.start[rings.count] : 0;
            for (std::size_t k = rings.count ? rings.start[0] : 0; k < nv && !world_clip; ++k)
                world_clip =
                    rings.x[k] < bx0 || rings.x[k] > bx1 || rings.y[k] < by0 || rings.y[k] > by1;
        }

        PieceSink sink{{}, &pieces, &flats, W, H};
        BoxClip<PieceSink> grid(0.0, 0.0, W, H, sink);
        ToPixelFrame<BoxClip<PieceSink>> to_pixel{S, u0, v0, grid};
        BoxClip<ToPixelFrame<BoxClip<PieceSink>>> world(bx0, by0, bx1, by1, to_pixel);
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
        if (pieces.size() >= 0xFFFFFFFFu) throw std::bad_alloc();
        std::stable_sort(pieces.begin(), pieces.end(),
                         [](const GridPiece &p, const GridPiece &q) { return p.ylo < q.ylo; });
        std::stable_sort(flats.begin(), flats.end(),
                         [](const FlatCells &p, const FlatCells &q) { return p.row < q.row; });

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
    RowPos position(const GridPiece &p, std::size_t i, double t) const {
        // The top of row i is the bottom of row i + 1, and is computed as
        // that: a row's bits must not depend on whether its band began there.
        if (t == 1.0) ++i, t = 0.0;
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

    static void key(LivePiece &L) {
        const double f = L.b.f + L.t.f;  // in [0, 2]; the subtraction is exact
        const double q = static_cast<double>(static_cast<std::int64_t>(f));
        L.kc = L.b.c + L.t.c + static_cast<std::int64_t>(q);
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

    void raster_rows(std::size_t i0, std::size_t i1, double *out, const Scratch &s) const {
        std::memset(s.acc, 0, nx * sizeof(double));
        std::memset(s.cov, 0, nx * sizeof(double));
        std::memset(s.mark, 0, (nx + 63) / 64 * sizeof(std::uint64_t));
        std::size_t next = 0, nlive = 0, nfree = max_live;
        for (std::size_t k = 0; k < max_live; ++k)
            s.free[k] = static_cast<std::uint32_t>(max_live - 1 - k);
        LivePiece *live = s.live;
        std::uint32_t *order = s.order;
        const RowStore store{nx * ny >= kStreamMin};
        std::size_t fnext = static_cast<std::size_t>(
            std::lower_bound(flats.begin(), flats.end(), static_cast<std::int64_t>(i0),
                             [](const FlatCells &f, std::int64_t r) { return f.row < r; }) -
            flats.begin());
        for (std::size_t i = i0; i < i1; ++i, out += nx) {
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
            std::sort(s.ev, s.ev + ne);
            ne = static_cast<std::size_t>(std::unique(s.ev, s.ev + ne) - s.ev);
            for (std::size_t e = 0; e + 1 < ne; ++e) strip(i, s.ev[e], s.ev[e + 1], nlive, s);
            for (; fnext < flats.size() && flats[fnext].row == row; ++fnext)
                for (std::int64_t m = flats[fnext].c0; m <= flats[fnext].c1; ++m)
                    s.mark[static_cast<std::size_t>(m) / 64] |=
                        std::uint64_t{1} << (static_cast<std::size_t>(m) % 64);
            emit(out, s, store);
        }
        store.done();
    }

    // One strip of row i: the pieces spanning it, split at crossings, accumulated.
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
        auto tops = [&](double t) {
            for (std::size_t k = 0; k < ns; ++k) {
                LivePiece &L = live[span[k]];
                L.t = position(pieces[L.id], i, t);
                L.at_row = i;
                L.at_t = t;
                key(L);
            }
            insertion_sort(span, ns, less);
        };
        double cb = tb;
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
            for (std::size_t k = 0; k < ns; ++k) {
                const LivePiece &L = live[span[k]];
                walk(s, (k & 1) ? -1.0 : 1.0, L.b, L.t, cb, ct);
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
    // entered. Such a cell, and every cell of a run of them, is wholly inside
    // or outside: it gets the cover rounded to 0 or 1, and the rounding
    // resets run, so that its error never passes from one run of entered
    // cells to the next.
    void emit(double *out, const Scratch &s, const RowStore &store) const {
        const std::size_t words = (nx + 63) / 64;
        double run = 0.0;
        std::size_t j = 0;  // cells before j are written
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
                    store.fill(out + j, m - j, run);
                }
                for (const std::size_t end = m + len; m < end; ++m) {
                    double v = run + s.acc[m];
                    v = v > 0.0 ? v : 0.0;  // NaN: 0
                    store.one(out + m, v < 1.0 ? v : 1.0);
                    run += s.cov[m];
                    s.acc[m] = 0.0;
                    s.cov[m] = 0.0;
                }
                j = m;
            } while (bits);
        }
        if (j < nx) store.fill(out + j, nx - j, whole(run));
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
    void centre_rows(std::size_t i0, std::size_t i1, double *out) const {
        for (std::size_t i = i0; i < i1; ++i)
            for (std::size_t j = 0; j < nx; ++j) {
                const double x = static_cast<double>(j), y = static_cast<double>(i);
                const double u = u0 + J[0] * x + J[1] * y, v = v0 + J[2] * x + J[3] * y;
                *out++ = ray.parity(u, v) ? 1.0 : 0.0;
            }
    }
};

PolygonAffine::PolygonAffine(const Rings &rings, double u0, double v0, double dudx, double dudy,
                             double dvdx, double dvdy, std::size_t ny, std::size_t nx)
    : impl_(new Impl(rings, u0, v0, dudx, dudy, dvdx, dvdy, ny, nx)) {}

PolygonAffine::~PolygonAffine() = default;

std::size_t PolygonAffine::scratch_bytes() const {
    if (impl_->mode != Impl::kRaster) return 0;
    ScratchLayout c(nullptr);
    impl_->carve(c);
    return c.size();
}

void PolygonAffine::rows(std::size_t i0, std::size_t i1, double *out, void *scratch) const {
    const Impl &m = *impl_;
    if (i1 <= i0) return;
    switch (m.mode) {
    case Impl::kZero:
        std::fill(out, out + (i1 - i0) * m.nx, 0.0);
        return;
    case Impl::kCentres:
        return m.centre_rows(i0, i1, out);
    case Impl::kRaster: {
        ScratchLayout c(scratch);
        return m.raster_rows(i0, i1, out, m.carve(c));
    }
    }
}

}  // namespace fenwok
