// Exact coverage of composed shapes on pixels of their own (ShapeDistorted,
// polygon.h): an index of the boundaries' items (ring edges, half-plane
// lines, rims) decides most pixels with one look-up; a pixel near items is
// decided by testing them against its box, and any other pixel is computed
// in its own frame, where it is the unit cell, by the strips of the affine
// grid's rows (affine.cpp) over the pieces of the primitives whose
// boundaries meet it, each closed up inside the cell, with the expression's
// state for all the others. The look-ups decide only pixels whose fraction
// is exactly 0 or 1 (where the cell's strips can leave some 2^-53 of
// rounding, they give the exact value).
//
// Map:
//   ShapePiece, ShapeScratch          a piece in the cell (segment or quarter arc)
//   BlockStore                        the output, streamed for a large one
//   world_conic                       a rim in the world frame
//   rim_cells                         a rim's cells in the index
//   cell_area                         the shape's area in the cell
//   cell_plane, cell_rim              a half-plane's and a rim's pieces in the cell
//   Impl (constructor), states        the items and their index, the cells' values
//   Impl::mark_blocks, zero_whatever  the cells' 2 x 2 blocks, cells whose items
//                                     leave the shape 0
//   Impl::look, look_block            the one look-up of a pixel's centre cell
//   Impl::pixel_fast, clear_of        a pixel's cells, its box against their items
//   Impl::pixel_slow                  one pixel in its cell
//   Impl::close_rings, last_resort    ring sets closed on the cell's left side
//   ShapeDistorted::frac              blocks through the look-up, then the others
// The oracle is tests/exact_shapes.py (tests/test_shapes.py); fuzz/shapes.cpp
// checks this path against the affine one.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#if defined(__SSE2__) && defined(__x86_64__)
#include <emmintrin.h>
#include <xmmintrin.h>
#define FENWOK_SHAPE_STREAMS 1
#endif

#include "kernels/config.h"
#include "kernels/dd.h"
#include "kernels/disk_call.h"
#include "kernels/polygon/cell.h"
#include "kernels/polygon/clip.h"
#include "kernels/polygon/edges.h"
#include "kernels/polygon/polygon.h"
#include "kernels/polygon/scratch.h"
#include "kernels/polygon/strips.h"
#include "kernels/shapes/conic.h"
#include "kernels/shapes/crossings.h"
#include "kernels/shapes/expr.h"
#include "kernels/shapes/members.h"

namespace fenwok {
using namespace polygon;
using shapes::Members;

constexpr std::uint32_t kNoCurve = 0xFFFFFFFFu;

namespace {

// A piece of a boundary in a pixel's cell, t0 <= t1: a segment from (x0, t0)
// to (x1, t1), or a quarter of a rim (rims[curve]) between those points.
struct ShapePiece {
    double x0, t0, x1, t1;
    std::uint32_t prim;
    std::uint32_t curve = kNoCurve;
    Quarter quarter = kLowerRight;
    // An arc's x at t0 and t1 as the rim gives them (cell_rim found them,
    // cell_area asks again), NaN where not known; held: the arc lies beyond
    // the side x0 = x1 all along.
    double at0 = NAN, at1 = NAN;
    bool held = false;
    bool arc() const { return curve != kNoCurve; }
};

struct ShapeScratch {
    std::uint32_t *ids;
    ShapePiece *pc;
    CellPiece *seg;  // the ring pieces, for the reference point's clearance
    double *tog, *ev, *xb, *xt, *xm;
    double *at_t, *at_x;  // cell_area's arcs: x at the last heights asked
    std::uint32_t *span;
    Conic *conics;
    std::uint8_t *involved;  // per primitive
    std::uint32_t *flipped;  // primitives flipped for the pixel's state
    std::int32_t *count;
    std::uint8_t *value, *member;
};

// The output of a run of pixels, block by block: streaming stores (SSE2, in
// every x86-64) for a large one, which cost no read of its lines.
class BlockStore {
public:
    BlockStore(const double *out, std::size_t n)
        : stream_(kStreams && n >= kDistortedStreamMin &&
                  !(reinterpret_cast<std::uintptr_t>(out) & 7)) {}
    void put(double *dst, const double *src, std::size_t len) const {
#if FENWOK_SHAPE_STREAMS
        if (stream_) {
            std::size_t q = 0;
            if (reinterpret_cast<std::uintptr_t>(dst) & 15) one(dst, src[q++]);
            for (; q + 2 <= len; q += 2) _mm_stream_pd(dst + q, _mm_loadu_pd(src + q));
            if (q < len) one(dst + q, src[q]);
            return;
        }
#endif
        std::memcpy(dst, src, len * sizeof(double));
    }
    // Streaming stores are weakly ordered: visible before the run counts as done.
    void done() const {
#if FENWOK_SHAPE_STREAMS
        if (stream_) _mm_sfence();
#endif
    }

private:
#if FENWOK_SHAPE_STREAMS
    static constexpr bool kStreams = true;
    static void one(double *p, double v) {
        long long bits;
        std::memcpy(&bits, &v, sizeof bits);
        _mm_stream_si64(reinterpret_cast<long long *>(p), bits);
    }
#else
    static constexpr bool kStreams = false;
#endif
    bool stream_;
};

// The rim in the world frame itself: the frame o = (1/2, 1/2), J = I has
// P = w. Its E' = s M^-1 (o - c) - A' (1/2, 1/2) is -s M^-1 c, formed so
// at once: as the difference of its two terms it kept 2^-106 of |o - c|
// alone, and a rim near the origin smaller than 2^-90 of that got its
// extremes, and so the index's box, off by more than its own size.
Conic world_conic(const Rim &rim) {
    const double I[4] = {1.0, 0.0, 0.0, 1.0};
    Conic w(rim, 0.5, 0.5, I);
    if (w.valid)
        for (int r = 0; r < 2; ++r)
            w.E[r] = -((rim.inv[r][0] * rim.uc + rim.inv[r][1] * rim.vc) * w.rho);
    return w;
}

// A rim's cells in the index: within each row of cells the quarters of its
// world-frame ellipse (monotone) span the columns between their ends, each
// end the extreme point's own where the quarter ends in the row.
template <class F>
void rim_cells(const EdgeGrid &g, const Conic &w, F &&f) {
    const Conic::Extremes x = w.extremes();
    const double m = g.margin;
    const DD x_bottom = w.tangent_x(x.y_bottom), x_top = w.tangent_x(x.y_top);
    struct Q {
        bool right;
        DD ylo, yhi, xlo, xhi;
    };
    const Q quarters[4] = {{true, x.y_bottom, x.y_right, x_bottom, x.x_right},
                           {true, x.y_right, x.y_top, x.x_right, x_top},
                           {false, x.y_left, x.y_top, x.x_left, x_top},
                           {false, x.y_bottom, x.y_left, x_bottom, x.x_left}};
    for (const Q &q : quarters) {
        const std::size_t r0 = g.row(q.ylo.hi - m), r1 = g.row(q.yhi.hi + m);
        const double qx0 = std::min(q.xlo.hi, q.xhi.hi), qx1 = std::max(q.xlo.hi, q.xhi.hi);
        for (std::size_t r = r0; r <= r1; ++r) {
            const double ya = std::max(q.ylo.hi, g.y0 + static_cast<double>(r) * g.cs - m);
            const double yb = std::min(q.yhi.hi, g.y0 + static_cast<double>(r + 1) * g.cs + m);
            double lo = qx0, hi = qx1;
            if (ya <= yb && r > 0 && r + 1 < g.gy) {
                const double xa =
                    ya == q.ylo.hi ? q.xlo.hi : std::clamp(w.x_at(dd(ya), q.right).hi, qx0, qx1);
                const double xb =
                    yb == q.yhi.hi ? q.xhi.hi : std::clamp(w.x_at(dd(yb), q.right).hi, qx0, qx1);
                lo = std::min(xa, xb), hi = std::max(xa, xb);
            }
            for (std::size_t c = g.col(lo - m), z = g.col(hi + m); c <= z; ++c) f(r * g.gx + c);
        }
    }
}

// Area of the shape in the unit cell, from the pieces of the primitives
// whose boundaries meet it (each closed up inside the cell: nothing of it
// lies left of the cell's left side but what pieces on that side say) and
// the expression's state for all others: the strips between the pieces'
// ends and crossings, each swept left to right with the sign of the shape's
// change across every piece, as the affine grid's rows are.
double cell_area(const ShapePiece *pc, std::size_t n, const Expr &expr, const ShapeScratch &s) {
    std::size_t ne = 0;
    s.ev[ne++] = 0.0;
    s.ev[ne++] = 1.0;
    thread_local std::vector<double> extra;  // arcs: their side crossings and crossings with others
    extra.clear();
    for (std::size_t k = 0; k < n; ++k) {
        if (pc[k].t0 > 0.0 && pc[k].t0 < 1.0) s.ev[ne++] = pc[k].t0;
        if (pc[k].t1 > 0.0 && pc[k].t1 < 1.0) s.ev[ne++] = pc[k].t1;
        if (!pc[k].arc()) continue;
        const Conic &c = s.conics[pc[k].curve];
        const bool upper = upper_half(pc[k].quarter);
        const double xa = std::min(pc[k].x0, pc[k].x1), xb = std::max(pc[k].x0, pc[k].x1);
        if (xa <= 0.0 && 0.0 < xb) extra.push_back(c.y_at(dd(0.0), upper).hi);
        if (xa < 1.0 && 1.0 <= xb) extra.push_back(c.y_at(dd(1.0), upper).hi);
        for (std::size_t j = 0; j < n; ++j) {
            if (j == k) continue;
            if (!pc[j].arc()) {
                const double dt = pc[j].t1 - pc[j].t0;
                if (!(dt > 0.0)) continue;
                const double slope = (pc[j].x1 - pc[j].x0) / dt;
                segment_crossings(c, dd(pc[j].x0), dd(pc[j].t0), dd(pc[j].t1), dd(slope), extra);
            } else if (j > k && pc[j].curve != pc[k].curve) {
                rim_crossings(c, s.conics[pc[j].curve], extra, true);
            }
        }
    }
    // Arcs are few: their events go beside the pieces' ends only when there are some.
    double *ev = s.ev;
    thread_local std::vector<double> all;
    if (!extra.empty()) {
        all.assign(s.ev, s.ev + ne);
        for (double t : extra)
            if (t > 0.0 && t < 1.0) all.push_back(t);
        ev = all.data();
        ne = all.size();
    }
    std::sort(ev, ev + ne);
    ne = static_cast<std::size_t>(std::unique(ev, ev + ne) - ev);

    // An arc's x at a height, kept for the last height asked at the strips'
    // sides (slot 0) and at their middles (slot 1): each strip starts where
    // the last ended, and its middle is asked twice.
    for (std::size_t k = 0; k < n; ++k) s.at_t[2 * k] = s.at_t[2 * k + 1] = NAN;
    const auto arc_x = [&](std::size_t k, double t, int slot) {
        if (t == pc[k].t0 && pc[k].at0 == pc[k].at0) return pc[k].at0;
        if (t == pc[k].t1 && pc[k].at1 == pc[k].at1) return pc[k].at1;
        const std::size_t z = 2 * k + static_cast<std::size_t>(slot);
        if (!(s.at_t[z] == t)) {
            s.at_t[z] = t;
            s.at_x[z] = s.conics[pc[k].curve].x_at(dd(t), right_half(pc[k].quarter)).hi;
        }
        return s.at_x[z];
    };
    const auto x_of = [&](std::size_t k, double t, int slot) {
        const ShapePiece &p = pc[k];
        if (!p.arc()) return x_at(CellPiece{p.x0, p.t0, p.x1, p.t1}, t);
        if (p.held) return p.x0;
        const double lo = std::min(p.x0, p.x1), hi = std::max(p.x0, p.x1);
        return std::clamp(arc_x(k, t, slot), lo, hi);
    };
    double area = 0.0;
    std::uint32_t *span = s.span;
    double *xb = s.xb, *xt = s.xt, *xm = s.xm;
    for (std::size_t e = 0; e + 1 < ne; ++e) {
        const double tb = ev[e], tt = ev[e + 1];
        std::size_t ns = 0;
        for (std::size_t k = 0; k < n; ++k)
            if (pc[k].t0 <= tb && pc[k].t1 >= tt && pc[k].t0 < pc[k].t1)
                span[ns++] = static_cast<std::uint32_t>(k);
        for (std::size_t k = 0; k < ns; ++k) xb[span[k]] = x_of(span[k], tb, 0);
        auto less = [xm](std::uint32_t p, std::uint32_t r) {
            return xm[p] < xm[r] || (xm[p] == xm[r] && p < r);
        };
        double cb = tb;
        auto tops = [&](double t) {
            for (std::size_t k = 0; k < ns; ++k) {
                const ShapePiece &p = pc[span[k]];
                xt[span[k]] = x_of(span[k], t, 0);
                xm[span[k]] =
                    p.arc() ? 2.0 * x_of(span[k], 0.5 * (cb + t), 1) : xb[span[k]] + xt[span[k]];
            }
            insertion_sort(span, ns, less);
        };
        // An arc beyond a side of the cell in the strip (its crossings with
        // the sides split strips) is held at that side: straight there.
        const auto beyond = [&](std::size_t k, double t) {
            if (pc[k].held) return true;
            const double x = arc_x(k, t, 1);
            return !(x > 0.0 && x < 1.0);
        };
        // Sub-strips made so far, bounded as the affine grid's strips are
        // (affine.cpp, strip(), says why): past kMaxSplits + ns^2 of them,
        // crossing_height relaxes.
        const std::size_t relax = relaxed_after(ns);
        std::size_t made = 0;
        const auto steep = [&](std::uint32_t k) {
            const ShapePiece &p = pc[k];
            return p.arc() ? 1.0 : std::max(1.0, std::fabs((p.x1 - p.x0) / (p.t1 - p.t0)));
        };
        for (;; ++made) {
            double ct = tt;
            tops(ct);
            for (int splits = 0; splits < kMaxSplits; ++splits) {
                double tc = ct;
                for (std::size_t k = 0; k + 1 < ns; ++k) {
                    const std::uint32_t a = span[k], b = span[k + 1];
                    const double db = xb[a] - xb[b], dt = xt[a] - xt[b];
                    const double st = made >= relax ? std::max(steep(a), steep(b)) : 0.0;
                    const double x = crossing_height(cb, ct, db, dt, st);
                    if (x > cb && x < tc) tc = x;
                }
                if (!(tc < ct)) break;
                ct = tc;
                tops(ct);
            }
            const double h = ct - cb;
            bool v = s.value[0] != 0;
            double a = v ? h : 0.0;
            for (std::size_t k = 0; k < ns;) {
                const ShapePiece &p = pc[span[k]];
                std::size_t g = k + 1;
                while (g < ns && xb[span[g]] == xb[span[k]] && xt[span[g]] == xt[span[k]] &&
                       pc[span[g]].curve == p.curve &&
                       (!p.arc() || pc[span[g]].quarter == p.quarter))
                    ++g;
                bool nv = v;
                for (std::size_t q = k; q < g; ++q)
                    nv = expr.flip(s.count, s.value, s.member, pc[span[q]].prim);
                if (nv != v) {
                    double x0 = xb[span[k]], x1 = xt[span[k]];
                    const bool out = p.arc() && beyond(span[k], 0.5 * (cb + ct));
                    // Beyond a side, at the side itself where an end lies
                    // off it by more than kTouch (a nearly level arc at its
                    // crossing of the side rounded; affine.cpp, walk_arc).
                    if (out && !p.held) {
                        const double side = arc_x(span[k], 0.5 * (cb + ct), 1) > 0.0 ? 1.0 : 0.0;
                        if (std::fabs(x0 - side) > kTouch || std::fabs(x1 - side) > kTouch)
                            x0 = x1 = side;
                    }
                    double right = h * (1.0 - (x0 + x1) * 0.5);
                    if (p.arc() && !out) {
                        const double l = s.conics[p.curve].lens(x1 - x0, h);
                        right += right_half(p.quarter) ? -l : l;
                    }
                    a += nv ? right : -right;
                }
                v = nv;
                k = g;
            }
            area += a;
            // Back to the state left of the cell: every piece flipped back.
            for (std::size_t k = ns; k-- > 0;)
                expr.flip(s.count, s.value, s.member, pc[span[k]].prim);
            if (ct == tt) break;
            cb = ct;
            for (std::size_t k = 0; k < ns; ++k) xb[span[k]] = xt[span[k]];
        }
    }
    return clamp01(area);
}

// The clipped polygon of the unit cell on the open side of a half-plane,
// as pieces of primitive `prim`; false when the line misses the cell's
// inside (the cell then lies wholly on one side). The side function is
// formed in double-double in the pixel's frame, as plane_ring does it for
// the affine grid.
bool cell_plane(const double h[4], double u, double v, const double J[4], std::uint32_t prim,
                ShapePiece *pc, std::size_t &np) {
    const int e = std::ilogb(std::max(std::fabs(h[2]), std::fabs(h[3])));
    const double nu = std::ldexp(h[2], -e), nv = std::ldexp(h[3], -e);
    const DD cu = two_sum(u, -h[0]), cv = two_sum(v, -h[1]);
    const DD ax = two_prod(nu, J[0]) + two_prod(nv, J[2]);
    const DD ay = two_prod(nu, J[1]) + two_prod(nv, J[3]);
    const DD c = (cu * nu + cv * nv) - (ax + ay) * 0.5;
    const double bx[4] = {0.0, 1.0, 1.0, 0.0}, by[4] = {0.0, 0.0, 1.0, 1.0};
    DD f[4];
    int in = 0;
    for (int k = 0; k < 4; ++k) {
        f[k] = ax * bx[k] + ay * by[k] + c;
        in += f[k].hi > 0.0;
    }
    if (in == 0 || in == 4) return false;
    double px[8], py[8];
    int n = 0;
    for (int k = 0; k < 4; ++k) {
        const int l = (k + 1) & 3;
        const bool ik = f[k].hi > 0.0, il = f[l].hi > 0.0;
        if (ik) px[n] = bx[k], py[n] = by[k], ++n;
        if (ik != il) {
            const double t = clamp01((f[k] / (f[k] - f[l])).hi);
            px[n] = bx[k] + t * (bx[l] - bx[k]);
            py[n] = by[k] + t * (by[l] - by[k]);
            if (bx[k] == bx[l]) px[n] = bx[k];
            if (by[k] == by[l]) py[n] = by[k];
            ++n;
        }
    }
    for (int k = 0; k < n; ++k) {
        const int l = (k + 1) % n;
        if (py[k] == py[l]) continue;
        pc[np++] = py[k] < py[l] ? ShapePiece{px[k], py[k], px[l], py[l], prim}
                                 : ShapePiece{px[l], py[l], px[k], py[k], prim};
    }
    return true;
}

// A rim's quarters inside the cell's heights, as pieces (x held to the
// cell: what lies beyond a side is that side).
void cell_rim(const Conic &cn, std::uint32_t prim, std::uint32_t curve, ShapePiece *pc,
              std::size_t &np) {
    const Conic::Extremes x = cn.extremes();
    if (!(x.y_top.hi > 0.0 && x.y_bottom.hi < 1.0 && x.x_right.hi > 0.0 && x.x_left.hi < 1.0))
        return;
    // The x of the bottom and the top, found when a quarter in the cell's
    // heights ends there.
    DD x_bottom, x_top;
    bool have_bottom = false, have_top = false;
    const auto bottom = [&] {
        if (!have_bottom) x_bottom = cn.tangent_x(x.y_bottom), have_bottom = true;
        return x_bottom;
    };
    const auto top = [&] {
        if (!have_top) x_top = cn.tangent_x(x.y_top), have_top = true;
        return x_top;
    };
    struct Q {
        Quarter q;
        DD ylo, yhi;
    };
    const Q quarters[4] = {{kLowerRight, x.y_bottom, x.y_right},
                           {kUpperRight, x.y_right, x.y_top},
                           {kUpperLeft, x.y_left, x.y_top},
                           {kLowerLeft, x.y_bottom, x.y_left}};
    for (const Q &q : quarters) {
        const double t0 = std::max(q.ylo.hi, 0.0), t1 = std::min(q.yhi.hi, 1.0);
        if (!(t0 < t1)) continue;
        const DD xlo = upper_half(q.q) ? (right_half(q.q) ? x.x_right : x.x_left) : bottom();
        const DD xhi = upper_half(q.q) ? top() : (right_half(q.q) ? x.x_right : x.x_left);
        const double lo = std::min(xlo.hi, xhi.hi), hi = std::max(xlo.hi, xhi.hi);
        // A quarter whose x span lies wholly beyond a side, by more than the
        // rounding of any of its points: held at that side, whatever its
        // ends' x (clamped to the span, then to the cell).
        if (hi < -0x1p-20 || lo > 1.0 + 0x1p-20) {
            const double side = hi < 0.0 ? 0.0 : 1.0;
            pc[np++] = {side, t0, side, t1, prim, curve, q.q, NAN, NAN, true};
            continue;
        }
        // An end at the extreme point takes that point's x, for cell_area
        // too: a root of the row there (a double root, its discriminant
        // rounding alone) may lie anywhere along the quarter (Conic::tangent_x).
        double at[2] = {NAN, NAN};
        const auto end = [&](int k, double t, DD y, DD xq) {
            at[k] = t == y.hi ? xq.hi : cn.x_at(dd(t), right_half(q.q)).hi;
            return clamp01(std::clamp(at[k], lo, hi));
        };
        const double x0 = end(0, t0, q.ylo, xlo), x1 = end(1, t1, q.yhi, xhi);
        pc[np++] = {x0, t0, x1, t1, prim, curve, q.q, at[0], at[1]};
    }
}

}  // namespace

struct ShapeDistorted::Impl {
    Expr expr;
    Members members;
    std::vector<PrimitiveKind> kinds;
    std::vector<std::array<double, 4>> plane;  // each primitive's half-plane, where it is one
    std::vector<Edge> edges;                   // the ring sets' edges, then the lines in the box
    std::vector<std::uint32_t> eprim;          // each edge's primitive
    std::vector<Rim> rims;                     // the disks' and ellipses' rims
    std::vector<Conic> rim_world;              // the same in the world frame, for the index
    std::vector<std::uint32_t> rprim;          // each rim's primitive
    std::vector<std::uint32_t> planes;         // the half-planes
    // The items' tests against a box (clear_of): each edge's line n . w = o,
    // each rim's centre, M^-1 rounded and a bound on its norm.
    struct Line {
        double nx, ny, o;
    };
    struct RimTest {
        double uc, vc, i00, i01, i10, i11, norm;
    };
    std::vector<Line> lines;
    std::vector<RimTest> rim_tests;
    // The ring sets' rings, for the last resort.
    std::vector<std::vector<double>> rvx, rvy;
    std::vector<std::vector<std::size_t>> rstart;
    EdgeGrid grid;
    // Per busy cell of the index, the bounded primitives its centre lies in.
    std::vector<std::uint32_t> inset_off, inset;
    bool grid_all = true;  // the index's box holds every item, and no half-plane reaches beyond
    bool any = false;      // any boundary at all
    int check = 0;         // 1: every pixel by its cell (DistortedHint::check)
    bool indexed = false;  // the index is laid out
    // Pixels with |a| + |b| and |c| + |d| up to this fit the one look-up;
    // the grid's size and the bound of the cells it reads there.
    double small2 = -1.0, half2 = -1.0;  // the same for the 2 x 2 blocks
    double gx_d = 0.0, gy_d = 0.0, lim_x = 0.0, lim_y = 0.0;
    double outside = 0.0;  // the shape's value far from every item
    std::size_t cap = 8;

    Impl(const Shape &shape, const DistortedHint &hint)
        : expr(shape.op, shape.negated, shape.parent, shape.leaf, shape.nodes, shape.count),
          members(shape),
          kinds(shape.count),
          plane(shape.count),
          rvx(shape.count),
          rvy(shape.count),
          rstart(shape.count),
          check(hint.check) {
        for (std::size_t p = 0; p < shape.count; ++p) {
            const Primitive &q = shape.prims[p];
            kinds[p] = q.kind;
            if (q.kind == kRingSet) {
                for (const Edge &e : collect_edges(q.rings)) {
                    edges.push_back(e);
                    eprim.push_back(static_cast<std::uint32_t>(p));
                }
                rstart[p].push_back(0);
                for (std::size_t r = 0; r < q.rings.count; ++r) {
                    if (!encloses(q.rings, r)) continue;
                    const std::size_t b = q.rings.start[r], e = q.rings.start[r + 1];
                    rvx[p].insert(rvx[p].end(), q.rings.x + b, q.rings.x + e);
                    rvy[p].insert(rvy[p].end(), q.rings.y + b, q.rings.y + e);
                    rstart[p].push_back(rvx[p].size());
                }
            } else if (q.kind == kHalfPlane) {
                planes.push_back(static_cast<std::uint32_t>(p));
                std::copy(q.p, q.p + 4, plane[p].begin());
                // A normal below 1 scaled up by a power of two, exactly the
                // same half-plane: the index's crossings divide by it and
                // multiply by it (one of 2^-1074 underflowed its products
                // and made the rows' crossings NaN). Its largest entry comes
                // into [1, 2), which changes no rounding of a normal whose
                // products stayed in range before.
                const double big = std::max(std::fabs(q.p[2]), std::fabs(q.p[3]));
                if (big < 1.0) {
                    const int e = -std::ilogb(big);
                    plane[p][2] = std::ldexp(q.p[2], e), plane[p][3] = std::ldexp(q.p[3], e);
                }
            } else {
                Rim rim;
                if (q.kind == kDisk) {
                    rim = Rim::disk(q.p[0], q.p[1], q.p[2]);
                } else {
                    DD c, sn;
                    disk_detail::rotation(q.p[4], c, sn);
                    rim = Rim::ellipse(q.p[0], q.p[1], q.p[2], q.p[3], c, sn);
                }
                const Conic w = world_conic(rim);
                if (!w.valid) continue;
                rims.push_back(rim);
                rim_world.push_back(w);
                rprim.push_back(static_cast<std::uint32_t>(p));
            }
        }
        // The box of the bounded items, cut to the pixels' where they are known.
        bool first = true;
        double qx0 = 0.0, qy0 = 0.0, qx1 = 0.0, qy1 = 0.0;
        const auto grow = [&](double a0, double b0, double a1, double b1) {
            if (first) qx0 = a0, qy0 = b0, qx1 = a1, qy1 = b1, first = false;
            qx0 = std::min(qx0, a0), qy0 = std::min(qy0, b0);
            qx1 = std::max(qx1, a1), qy1 = std::max(qy1, b1);
        };
        for (const Edge &e : edges) grow(std::min(e.ax, e.bx), e.ay, std::max(e.ax, e.bx), e.by);
        for (const Conic &w : rim_world) {
            const Conic::Extremes x = w.extremes();
            grow(x.x_left.hi, x.y_bottom.hi, x.x_right.hi, x.y_top.hi);
        }
        if (hint.u0 <= hint.u1 && hint.v0 <= hint.v1) {
            const double pad = 2.0 * std::max(hint.pixel, 0.0);
            const double hx0 = hint.u0 - pad, hx1 = hint.u1 + pad, hy0 = hint.v0 - pad,
                         hy1 = hint.v1 + pad;
            if (first || !planes.empty()) {
                // Half-planes reach everywhere: the index covers the pixels'
                // box, and their lines across it are its items.
                qx0 = hx0, qx1 = hx1, qy0 = hy0, qy1 = hy1, first = false;
                grid_all = false;
            } else if (hx0 > qx0 || hx1 < qx1 || hy0 > qy0 || hy1 < qy1) {
                const double ax0 = std::max(qx0, hx0), ax1 = std::min(qx1, hx1);
                const double ay0 = std::max(qy0, hy0), ay1 = std::min(qy1, hy1);
                if (ax0 <= ax1 && ay0 <= ay1) {
                    qx0 = ax0, qx1 = ax1, qy0 = ay0, qy1 = ay1;
                    grid_all = false;
                }
            }
        } else if (!planes.empty()) {
            grid_all = false;
        }
        any = !first || !planes.empty();
        outside = expr.outside_value() ? 1.0 : 0.0;
        if (first) {
            // Half-planes and no pixels known: every pixel by itself, from
            // the half-planes' pieces alone (no ring edge or rim is left),
            // up to three each (cell_plane), within the 2 cap that carve
            // gives for the pieces.
            cap = 2 * planes.size() + 8;
            return;
        }
        // The half-planes' lines inside the index's box are items too (for
        // the layout; for the index, below, across the whole grid).
        const std::size_t ring_edges = edges.size();
        const auto plane_edges = [&](double x0, double y0, double x1, double y1) {
            edges.resize(ring_edges), eprim.resize(ring_edges);
            for (std::uint32_t p : planes) {
                Edge e;
                if (plane_segment(plane[p].data(), x0, y0, x1, y1, e)) {
                    edges.push_back(e);
                    eprim.push_back(p);
                }
            }
        };
        plane_edges(qx0, qy0, qx1, qy1);
        // The scratch's bound (carve: cap ids, 2 cap pieces): an item once
        // (the ids are made unique when cap is reached, and fewer than cap
        // are distinct); in a cell a ring edge gives one piece, a rim four,
        // a half-plane three, and a ring set's left side one for every two
        // of its pieces' ends there, and one more.
        cap = edges.size() + 4 * rims.size() + 8 * shape.count + 8;
        for (const Rim &r : rims) {
            const double i00 = r.inv[0][0].hi, i01 = r.inv[0][1].hi, i10 = r.inv[1][0].hi,
                         i11 = r.inv[1][1].hi;
            const double norm = std::sqrt((i00 * i00 + i01 * i01) + (i10 * i10 + i11 * i11));
            rim_tests.push_back({r.uc, r.vc, i00, i01, i10, i11, norm * (1.0 + 0x1p-40)});
        }
        const double max_cells =
            std::clamp(static_cast<double>(hint.pixels) / 2.0, 1048576.0, 4194304.0);
        const std::size_t nr = rims.size();
        grid.layout(
            edges.size() + nr,
            [&](double c) {
                double est = 0.0;
                for (const Edge &e : edges)
                    est += (std::fabs(e.bx - e.ax) + 2.0 * (e.by - e.ay)) / c + 3.0;
                for (const Conic &w : rim_world) {
                    const Conic::Extremes x = w.extremes();
                    est += 4.0 * ((x.x_right.hi - x.x_left.hi) + (x.y_top.hi - x.y_bottom.hi)) / c +
                           12.0;
                }
                return est;
            },
            qx0, qy0, qx1, qy1, hint.pixel > 0.0 ? 1.5 * hint.pixel : 0.0, max_cells);
        // The grid reaches past Q (by a cell, and on the far sides by what
        // rounds its size up): a cell there lists a half-plane's line too,
        // so that every cell lists every boundary that crosses it.
        plane_edges(grid.x0, grid.y0, grid.x1, grid.y1);
        const std::size_t ne = edges.size();
        for (const Edge &e : edges) {
            const double dx = e.bx - e.ax, dy = e.by - e.ay, l = std::hypot(dx, dy);
            const double nx = -dy / l, ny = dx / l;
            lines.push_back({nx, ny, nx * e.ax + ny * e.ay});
        }
        // A rim's cells come from its rows' crossings in double-double: found
        // once, as runs of cells (first, last), for both passes of the index.
        std::vector<std::size_t> runs, run_start(nr + 1, 0);
        for (std::size_t q = 0; q < nr; ++q) {
            rim_cells(grid, rim_world[q], [&](std::size_t cell) {
                if (runs.size() > run_start[q] && runs.back() + 1 == cell)
                    runs.back() = cell;
                else
                    runs.push_back(cell), runs.push_back(cell);
            });
            run_start[q + 1] = runs.size();
        }
        grid.index(ne + nr, [&](std::size_t k, auto &&f) {
            if (k < ne) return grid.cells_of(edges[k], f);
            for (std::size_t z = run_start[k - ne]; z < run_start[k - ne + 1]; z += 2)
                for (std::size_t cell = runs[z]; cell <= runs[z + 1]; ++cell) f(cell);
        });
        states();
        grid.spread_near();
        indexed = true;
        small2 = 2.0 * (grid.cs - 4.0 * grid.margin);
        half2 = grid.cs - 8.0 * grid.margin;
        mark_blocks();
        gx_d = static_cast<double>(grid.gx), gy_d = static_cast<double>(grid.gy);
        lim_x = gx_d - 1.0, lim_y = gy_d - 1.0;
    }

    // The line of half-plane h inside the box, as an edge (lower end first).
    static bool plane_segment(const double h[4], double x0, double y0, double x1, double y1,
                              Edge &e) {
        const double px[4] = {x0, x1, x1, x0}, py[4] = {y0, y0, y1, y1};
        double pts[4][2];
        int n = 0;
        for (int k = 0; k < 4; ++k) {
            const int l = (k + 1) & 3;
            const double fa = h[2] * (px[k] - h[0]) + h[3] * (py[k] - h[1]);
            const double fb = h[2] * (px[l] - h[0]) + h[3] * (py[l] - h[1]);
            if ((fa > 0.0) != (fb > 0.0) && n < 4) {
                const double t = fa / (fa - fb);
                pts[n][0] = px[k] + t * (px[l] - px[k]);
                pts[n][1] = py[k] + t * (py[l] - py[k]);
                ++n;
            }
        }
        if (n < 2) return false;
        e = {pts[0][0], pts[0][1], pts[1][0], pts[1][1]};
        if (e.by < e.ay || (e.by == e.ay && e.bx < e.ax)) e = {e.bx, e.by, e.ax, e.ay};
        return true;
    }

    // The shape's value at the centre of every cell without items, from the
    // crossings of the row's centre line (the bounded primitives outside far
    // left, a half-plane inside there when its normal points left), and for
    // every busy cell the bounded primitives its centre lies in.
    void states() {
        const std::size_t gx = grid.gx, gy = grid.gy, ne = edges.size();
        grid.cell.assign(gx * gy, 0);
        inset_off.assign(grid.busy_col.size() + 1, 0);
        std::vector<std::int32_t> count(expr.nodes());
        std::vector<std::uint8_t> value(expr.nodes()), member(expr.prims());
        std::vector<std::uint32_t> order(ne);
        for (std::size_t k = 0; k < ne; ++k) order[k] = static_cast<std::uint32_t>(k);
        std::sort(order.begin(), order.end(),
                  [&](std::uint32_t p, std::uint32_t q) { return edges[p].ay < edges[q].ay; });
        std::vector<Conic::Extremes> rx(rims.size());
        for (std::size_t q = 0; q < rims.size(); ++q) rx[q] = rim_world[q].extremes();
        // The rims by their bottoms, and those the row's centre line may cross.
        std::vector<std::uint32_t> rorder(rims.size()), ractive;
        for (std::size_t q = 0; q < rims.size(); ++q) rorder[q] = static_cast<std::uint32_t>(q);
        std::sort(rorder.begin(), rorder.end(), [&](std::uint32_t p, std::uint32_t q) {
            return rx[p].y_bottom.hi < rx[q].y_bottom.hi;
        });
        std::size_t rnext = 0;
        std::vector<std::uint32_t> active, in, where(expr.prims(), 0);
        std::vector<std::pair<double, std::uint32_t>> xs;
        std::size_t next = 0;
        for (std::size_t r = 0; r < gy; ++r) {
            const double yc = grid.y0 + (static_cast<double>(r) + 0.5) * grid.cs;
            for (; next < ne && edges[order[next]].ay < yc; ++next) active.push_back(order[next]);
            xs.clear();
            std::size_t wa = 0;
            for (std::uint32_t id : active) {
                const Edge &e = edges[id];
                if (e.by < yc) continue;
                active[wa++] = id;
                if (kinds[eprim[id]] == kHalfPlane) continue;  // below, from the line itself
                xs.push_back({e.ax + ((yc - e.ay) / (e.by - e.ay)) * (e.bx - e.ax), eprim[id]});
            }
            active.resize(wa);
            for (; rnext < rims.size() && rx[rorder[rnext]].y_bottom.hi < yc; ++rnext)
                ractive.push_back(rorder[rnext]);
            std::size_t wr = 0;
            for (std::uint32_t q : ractive) {
                if (!(yc < rx[q].y_top.hi)) continue;
                ractive[wr++] = q;
                xs.push_back({rim_world[q].x_at(dd(yc), false).hi, rprim[q]});
                xs.push_back({rim_world[q].x_at(dd(yc), true).hi, rprim[q]});
            }
            ractive.resize(wr);
            for (std::uint32_t p : planes) {
                const double *h = plane[p].data();
                if (h[2] != 0.0) {
                    if (h[2] < 0.0) xs.push_back({-INFINITY, p});
                    xs.push_back({h[0] - h[3] * ((yc - h[1]) / h[2]), p});
                } else if (plane_side(h, 0.0, yc) > 0) {
                    xs.push_back({-INFINITY, p});
                }
            }
            std::sort(xs.begin(), xs.end());
            expr.reset(count.data(), value.data(), member.data());
            in.clear();
            std::uint8_t *row = grid.cell.data() + r * gx;
            std::uint32_t q = grid.row_start[r];
            std::size_t c = 0;
            const std::uint32_t row_end = grid.row_start[r + 1];
            const auto fill = [&](std::size_t upto) {
                const std::uint8_t st = value[0] ? 5 : 0;
                while (c < upto) {
                    const std::size_t e =
                        std::min<std::size_t>(upto, q < row_end ? grid.busy_col[q] : gx);
                    std::memset(row + c, st, e - c);
                    c = e;
                    if (c == upto) break;
                    row[c] = zero_whatever(q, count.data(), value.data(), member.data())
                                 ? 0
                                 : 2 | (2 << 2);
                    inset_off[q] = static_cast<std::uint32_t>(inset.size());
                    inset.insert(inset.end(), in.begin(), in.end());
                    ++q, ++c;
                }
            };
            for (const auto &xp : xs) {
                const double t = std::ceil((xp.first - grid.x0) * grid.inv - 0.5);
                fill(!(t > 0.0)                     ? 0
                     : t >= static_cast<double>(gx) ? gx
                                                    : static_cast<std::size_t>(t));
                const std::uint32_t p = xp.second;
                expr.flip(count.data(), value.data(), member.data(), p);
                if (kinds[p] == kHalfPlane) continue;
                if (member[p]) {
                    where[p] = static_cast<std::uint32_t>(in.size());
                    in.push_back(p);
                } else {
                    const std::uint32_t at = where[p];
                    in[at] = in.back();
                    where[in[at]] = at;
                    in.pop_back();
                }
            }
            fill(gx);
        }
        inset_off[grid.busy_col.size()] = static_cast<std::uint32_t>(inset.size());
    }

    // Bits 4-7 of each cell: its four 2 x 2 blocks (look) that hold a cell
    // of state 2, set from those cells.
    void mark_blocks() {
        const std::size_t gx = grid.gx, gy = grid.gy;
        for (std::size_t r = 0; r < gy; ++r)
            for (std::uint32_t q = grid.row_start[r]; q < grid.row_start[r + 1]; ++q) {
                const std::size_t c = grid.busy_col[q];
                if (grid.state(r * gx + c) != 2) continue;
                for (std::size_t rr = r ? r - 1 : 0; rr <= std::min(r + 1, gy - 1); ++rr)
                    for (std::size_t cc = c ? c - 1 : 0; cc <= std::min(c + 1, gx - 1); ++cc) {
                        // The blocks of (rr, cc) that hold (r, c): on its side, or both.
                        const unsigned xs = c == cc ? 3u : c > cc ? 2u : 1u;  // 1 left, 2 right
                        const unsigned ys = r == rr ? 3u : r > rr ? 2u : 1u;  // 1 below, 2 above
                        unsigned bits = 0;
                        for (unsigned b = 0; b < 4; ++b)
                            if ((xs >> (b & 1u) & 1u) && (ys >> (b >> 1) & 1u)) bits |= 16u << b;
                        grid.cell[rr * gx + cc] |= static_cast<std::uint8_t>(bits);
                    }
            }
    }

    // Whether the shape is 0 throughout busy cell q, whatever the
    // memberships of the primitives of its items (at most three), the
    // others' being those of the sweep's state at the cell (constant over
    // it: none of their boundaries comes near): every assignment tried, in
    // Gray code order, and the state put back. Such a cell holds no
    // boundary of the shape, and the look-ups take it for one without
    // items of state 0. (A pixel's own cell may still leave a sliver of
    // rounding there, some 2^-55, where a piece held on the cell's side and
    // a piece just inside are swept in the other order.)
    bool zero_whatever(std::size_t q, std::int32_t *count, std::uint8_t *value,
                       std::uint8_t *member) const {
        if (value[0]) return false;
        std::uint32_t ps[3];
        std::size_t k = 0;
        for (std::uint32_t z = grid.busy_off[q]; z < grid.busy_off[q + 1]; ++z) {
            const std::uint32_t id = grid.ids[z];
            const std::uint32_t p = id < edges.size() ? eprim[id] : rprim[id - edges.size()];
            if (std::find(ps, ps + k, p) != ps + k) continue;
            if (k == 3) return false;
            ps[k++] = p;
        }
        bool zero = true;
        unsigned odd = 0;
        for (unsigned i = 1; i < (1u << k) && zero; ++i) {
            const unsigned bit = static_cast<unsigned>(__builtin_ctz(i));
            zero = !expr.flip(count, value, member, ps[bit]);
            odd ^= 1u << bit;
        }
        for (std::size_t j = 0; j < k; ++j)
            if (odd >> j & 1u) expr.flip(count, value, member, ps[j]);
        return zero;
    }

    ShapeScratch carve(ScratchLayout &c) const {
        ShapeScratch s;
        s.ids = c.take<std::uint32_t>(cap);
        s.pc = c.take<ShapePiece>(2 * cap);
        s.seg = c.take<CellPiece>(cap);
        s.tog = c.take<double>(2 * cap);
        s.ev = c.take<double>(4 * cap + 4);
        s.xb = c.take<double>(2 * cap);
        s.xt = c.take<double>(2 * cap);
        s.xm = c.take<double>(2 * cap);
        s.at_t = c.take<double>(4 * cap);
        s.at_x = c.take<double>(4 * cap);
        s.span = c.take<std::uint32_t>(2 * cap);
        s.conics = c.take<Conic>(rims.size() + 1);
        s.involved = c.take<std::uint8_t>(expr.prims() + 1);
        s.flipped = c.take<std::uint32_t>(expr.prims() + 1);
        expr.carve(c, s.count, s.value, s.member);
        return s;
    }

    // The shape's value at a world point, from every primitive's exact test.
    double point(double u, double v, const ShapeScratch &s) const {
        for (std::size_t p = 0; p < expr.prims(); ++p) s.involved[p] = members.member(p, u, v);
        return expr.evaluate(s.involved) ? 1.0 : 0.0;
    }

    // The one look-up: a pixel of half-extents hx, hy <= cs - 4 margin
    // whose centre lies in cell (ix, iy) (up to the rounding of its index,
    // a few ulps of the coordinates, far below the margin) has its box,
    // widened by the margin, inside the cell's 3 x 3 neighbourhood: u - hx
    // - margin >= x0 + (ix - 1) cs + 3 margin - (that rounding), and so on.
    // No item comes within the margin of a neighbourhood whose near bits
    // (bits 2-3) are not 2, so they hold the shape's value throughout the
    // pixel; the neighbourhood is kept inside the grid (centre columns 1 to
    // gx - 2, rows the same). A centre beyond the grid, when it holds every
    // item, puts the box beyond them all: u + hx < x0 + cs - 4 margin = qx0
    // - 4 margin on the left, the same on the other sides. -1: undecided.
    //
    // A pixel of half-extents up to cs / 2 - 4 margin has its box inside a
    // 2 x 2 block: the cell and its neighbours on the side of each half of
    // the cell its centre lies in (u >= x0 + (ix + 1/2) cs: columns ix and
    // ix + 1, else ix - 1 and ix; rows the same). Bits 4-7 of the cell, for
    // the four blocks (bit 4 + left/right + 2 below/above), are set where
    // the block has a cell of state 2 (mark_blocks); a clear block has the
    // cell's own state throughout.
    double look(double u, double v, double a, double b, double c, double d) const {
        const double wx = std::fabs(a) + std::fabs(b), wy = std::fabs(c) + std::fabs(d);
        if (!(wx <= small2 && wy <= small2)) return -1.0;  // NaN too
        const double tx = (u - grid.x0) * grid.inv, ty = (v - grid.y0) * grid.inv;
        if (tx >= 1.0 && tx < lim_x && ty >= 1.0 && ty < lim_y) {
            const double ix = std::floor(tx), iy = std::floor(ty);
            const std::uint8_t cell =
                grid.cell[static_cast<std::size_t>(iy) * grid.gx + static_cast<std::size_t>(ix)];
            const unsigned near = (cell >> 2) & 3u;
            if (near < 2) return static_cast<double>(near);
            if (!(wx <= half2 && wy <= half2)) return -1.0;
            const unsigned block = (tx - ix >= 0.5 ? 1u : 0u) + (ty - iy >= 0.5 ? 2u : 0u);
            return (cell >> (4 + block)) & 1u ? -1.0 : static_cast<double>(cell & 3u);
        }
        // Only for a finite centre: a non-finite one gets 0 (pixel_fast).
        if (grid_all && (tx - tx) + (ty - ty) == 0.0 &&
            (tx < 0.0 || tx >= gx_d || ty < 0.0 || ty >= gy_d))
            return outside;
        return -1.0;
    }

    // The pixels z0 .. z0 + len - 1 through the look-up: buf[q] for pixel
    // z0 + q where it decides, the others' offsets q in undecided (their
    // count returned). Two at a time (SSE2, in every x86-64) where both fit
    // the look-up's common case, with its operations, so the same cells:
    // the rest one by one.
    std::size_t look_block(const double *const px[6], std::size_t z0, std::size_t len, double *buf,
                           std::uint16_t *undecided) const {
        const double *U = px[0] + z0, *V = px[1] + z0, *A = px[2] + z0, *B = px[3] + z0,
                     *C = px[4] + z0, *D = px[5] + z0;
        std::size_t nu = 0, q = 0;
        const auto one = [&](std::size_t i) {
            const double r = look(U[i], V[i], A[i], B[i], C[i], D[i]);
            buf[i] = r;
            undecided[nu] = static_cast<std::uint16_t>(i);
            nu += r < 0.0;
        };
#if FENWOK_SHAPE_STREAMS
        const __m128d sign = _mm_set1_pd(-0.0), small = _mm_set1_pd(small2);
        const __m128d gx0 = _mm_set1_pd(grid.x0), gy0 = _mm_set1_pd(grid.y0),
                      inv = _mm_set1_pd(grid.inv);
        // Columns 1 .. gx - 2 and rows 1 .. gy - 2 (gx, gy >= 3), as (index
        // - 1) below a count compared without sign (a truncation out of
        // range or of NaN gives INT_MIN, which fails).
        const __m128i first = _mm_set1_epi32(1), flip = _mm_set1_epi32(INT32_MIN);
        const __m128i count = _mm_xor_si128(
            _mm_setr_epi32(static_cast<int>(grid.gx) - 2, static_cast<int>(grid.gy) - 2,
                           static_cast<int>(grid.gx) - 2, static_cast<int>(grid.gy) - 2),
            flip);
        const std::uint8_t *cell = grid.cell.data();
        const std::size_t gx = grid.gx;
        const std::size_t pairs = len & ~std::size_t{1};
        for (; q < pairs; q += 2) {
            // Six streams at once outrun the hardware's prefetching: each is
            // asked for some 24 lines ahead (a prefetch never faults, past
            // the end either).
            if ((q & 7) == 0) {
                constexpr std::uintptr_t ahead = 192 * sizeof(double);
                for (const double *p : {U, V, A, B, C, D})
                    _mm_prefetch(reinterpret_cast<const char *>(
                                     reinterpret_cast<std::uintptr_t>(p + q) + ahead),
                                 _MM_HINT_T0);
            }
            const __m128d a = _mm_loadu_pd(A + q), b = _mm_loadu_pd(B + q);
            const __m128d c = _mm_loadu_pd(C + q), d = _mm_loadu_pd(D + q);
            const __m128d tx = _mm_mul_pd(_mm_sub_pd(_mm_loadu_pd(U + q), gx0), inv);
            const __m128d ty = _mm_mul_pd(_mm_sub_pd(_mm_loadu_pd(V + q), gy0), inv);
            const __m128d fit = _mm_and_pd(
                _mm_cmple_pd(_mm_add_pd(_mm_andnot_pd(sign, a), _mm_andnot_pd(sign, b)), small),
                _mm_cmple_pd(_mm_add_pd(_mm_andnot_pd(sign, c), _mm_andnot_pd(sign, d)), small));
            const __m128i ij = _mm_unpacklo_epi32(_mm_cvttpd_epi32(tx), _mm_cvttpd_epi32(ty));
            const __m128i in =
                _mm_cmplt_epi32(_mm_xor_si128(_mm_sub_epi32(ij, first), flip), count);
            if (_mm_movemask_pd(fit) == 3 && _mm_movemask_epi8(in) == 0xFFFF) {
                const std::uint64_t p0 = static_cast<std::uint64_t>(_mm_cvtsi128_si64(ij));
                const std::uint64_t p1 =
                    static_cast<std::uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(ij, ij)));
                const unsigned s0 = cell[(p0 >> 32) * gx + (p0 & 0xFFFFFFFFu)];
                const unsigned s1 = cell[(p1 >> 32) * gx + (p1 & 0xFFFFFFFFu)];
                if ((s0 | s1) < 8) {  // neither near an item: 2 in bits 2-3
                    buf[q] = static_cast<double>(s0 >> 2);
                    buf[q + 1] = static_cast<double>(s1 >> 2);
                    continue;
                }
            }
            one(q);
            one(q + 1);
        }
#endif
        for (; q < len; ++q) one(q);
        return nu;
    }

    // A pixel whose box, widened by the margin, meets only cells of state 0
    // or 1 and cells whose items keep clear of it: that state, or -1. A box
    // that reaches beyond the grid when it holds every item is read in its
    // cells inside: what lies beyond is more than a cell from every item.
    double pixel_fast(double u, double v, double a, double b, double c, double d) const {
        if (!((((u - u) + (v - v)) + ((a - a) + (b - b))) + ((c - c) + (d - d)) == 0.0)) return 0.0;
        if (!any || !indexed || check) return -1.0;
        const double hx = 0.5 * (std::fabs(a) + std::fabs(b)),
                     hy = 0.5 * (std::fabs(c) + std::fabs(d));
        const double m = grid.margin;
        if (!(u - hx >= grid.x0 && u + hx <= grid.x1 && v - hy >= grid.y0 && v + hy <= grid.y1)) {
            if (!grid_all) return -1.0;
            // Beyond every item: the shape's value far from them all.
            if (u + hx < grid.x0 || u - hx > grid.x1 || v + hy < grid.y0 || v - hy > grid.y1)
                return outside;
        }
        const std::size_t c0 = grid.col(u - hx - m), c1 = grid.col(u + hx + m);
        const std::size_t r0 = grid.row(v - hy - m), r1 = grid.row(v + hy + m);
        // The box B, widened by the margin, lies in the cells c0..c1 x
        // r0..r1 (rounding aside, which the margin covers), and every item
        // that comes near B is listed in one of them. The shape's value
        // changes only across an item, where the item's primitive's
        // membership matters: never in a cell of state 0 or 1 (none without
        // items, none with items but the same value whatever they do:
        // zero_whatever), and in a cell of state 2 only if one of its items
        // meets B. When each of those keeps clear of B (clear_of), the value
        // is the same throughout B (connected), and so in a cell among them
        // of state 0 or 1 (meeting B). The pixel lies in B: its fraction is
        // that value, 0 or 1 exactly.
        double known = -1.0;
        const double ex = hx + m, ey = hy + m;
        for (std::size_t r = r0; r <= r1; ++r) {
            const std::uint32_t *q = nullptr;  // the row's busy cells from c0 on, once needed
            for (std::size_t k = c0; k <= c1; ++k) {
                const std::uint8_t st = grid.state(r * grid.gx + k);
                if (st != 2) {
                    if (known < 0.0) known = st;
                    continue;
                }
                if (!q)
                    q = std::lower_bound(grid.busy_col.data() + grid.row_start[r],
                                         grid.busy_col.data() + grid.row_start[r + 1],
                                         static_cast<std::uint32_t>(k));
                while (*q < k) ++q;  // a cell of state 2 is listed
                const std::size_t at = static_cast<std::size_t>(q - grid.busy_col.data());
                for (std::uint32_t z = grid.busy_off[at]; z < grid.busy_off[at + 1]; ++z)
                    if (!clear_of(grid.ids[z], u, v, ex, ey)) return -1.0;
            }
        }
        return known;
    }

    // Whether item id keeps clear of the box of half-extents ex, ey about
    // (u, v), a box inside the grid: by more than the margin, which covers
    // the rounding here (a few ulps of the grid's coordinates). An edge's
    // line n . w = o (n a unit normal) is at distance |n . p - o| from the
    // centre p, the box reaches |nx| ex + |ny| ey along n. A rim is the unit
    // circle under M: its points have |M^-1 (w - c)| = 1, and within the
    // box's circumradius rho of p that differs from its value at p by at
    // most |M^-1| rho (norm: the Frobenius norm, rounded up, bounds it).
    // Non-finite values are never clear.
    bool clear_of(std::uint32_t id, double u, double v, double ex, double ey) const {
        const double m = grid.margin;
        if (id < lines.size()) {
            const Line &l = lines[id];
            return std::fabs(l.nx * u + l.ny * v - l.o) >
                   std::fabs(l.nx) * ex + std::fabs(l.ny) * ey + m;
        }
        const RimTest &t = rim_tests[id - lines.size()];
        const double du = u - t.uc, dv = v - t.vc;
        const double e0 = t.i00 * du + t.i01 * dv, e1 = t.i10 * du + t.i11 * dv;
        const double r = std::sqrt(e0 * e0 + e1 * e1);
        return std::fabs(r - 1.0) >
               t.norm * (std::sqrt(ex * ex + ey * ey) + m) + 0x1p-40 * (r + 1.0);
    }

    double pixel(double u, double v, double a, double b, double c, double d,
                 const ShapeScratch &s) const {
        const double r = pixel_fast(u, v, a, b, c, d);
        return r >= 0.0 ? r : pixel_slow(u, v, a, b, c, d, s);
    }

    __attribute__((noinline)) double pixel_slow(double u, double v, double a, double b, double c,
                                                double d, const ShapeScratch &s) const {
        const double hx = 0.5 * (std::fabs(a) + std::fabs(b)),
                     hy = 0.5 * (std::fabs(c) + std::fabs(d));
        const PixelFrame f(u, v, a, b, c, d, 2.0 * std::max(hx, hy) * (1.0 + 0x1p-20));
        if (f.J.singular) return point(u, v, s);
        const double m = grid.margin;
        const bool in_grid = indexed && u - hx >= grid.x0 && u + hx <= grid.x1 &&
                             v - hy >= grid.y0 && v + hy <= grid.y1;
        // The items near the pixel, each once, and the first busy cell among its cells.
        const std::size_t ne = edges.size(), total = ne + rims.size();
        std::size_t ni = 0;
        std::uint32_t busy = 0xFFFFFFFFu;
        if (in_grid) {
            const std::size_t c0 = grid.col(u - hx - m), c1 = grid.col(u + hx + m);
            const std::size_t r0 = grid.row(v - hy - m), r1 = grid.row(v + hy + m);
            for (std::size_t r = r0; r <= r1; ++r) {
                const std::uint32_t *bb = grid.busy_col.data() + grid.row_start[r],
                                    *be = grid.busy_col.data() + grid.row_start[r + 1];
                for (const std::uint32_t *qq =
                         std::lower_bound(bb, be, static_cast<std::uint32_t>(c0));
                     qq != be && *qq <= c1; ++qq) {
                    const std::size_t k = static_cast<std::size_t>(qq - grid.busy_col.data());
                    if (busy == 0xFFFFFFFFu) busy = static_cast<std::uint32_t>(k);
                    for (std::uint32_t z = grid.busy_off[k]; z < grid.busy_off[k + 1]; ++z) {
                        if (ni == cap) {
                            std::sort(s.ids, s.ids + ni);
                            ni = static_cast<std::size_t>(std::unique(s.ids, s.ids + ni) - s.ids);
                        }
                        s.ids[ni++] = grid.ids[z];
                    }
                }
            }
            std::sort(s.ids, s.ids + ni);
            ni = static_cast<std::size_t>(std::unique(s.ids, s.ids + ni) - s.ids);
        } else {
            for (std::size_t k = 0; k < total; ++k) s.ids[ni++] = static_cast<std::uint32_t>(k);
        }
        // involved: 1 an item of the primitive is near, 2 it has pieces in the cell.
        std::fill(s.involved, s.involved + expr.prims(), std::uint8_t{0});
        const double J[4] = {a, b, c, d};
        std::size_t np = 0, nseg = 0, nconic = 0;
        for (std::size_t k = 0; k < ni; ++k) {
            const std::uint32_t id = s.ids[k];
            if (id < ne) {
                const std::uint32_t p = eprim[id];
                if (kinds[p] == kHalfPlane) continue;  // from the line itself, below
                if (!s.involved[p]) s.involved[p] = 1;
                CellPiece lp;
                if (!edge_piece(f, edges[id], lp)) continue;
                s.pc[np++] = {lp.x0, lp.t0, lp.x1, lp.t1, p};
                s.seg[nseg++] = lp;
                s.involved[p] = 2;
            } else {
                const std::size_t q = id - ne;
                if (!s.involved[rprim[q]]) s.involved[rprim[q]] = 1;
                const Conic conic(rims[q], u, v, J);
                if (!conic.valid) continue;
                const std::size_t before = np;
                cell_rim(conic, rprim[q], static_cast<std::uint32_t>(nconic), s.pc, np);
                if (np > before) {
                    s.conics[nconic++] = conic;
                    s.involved[rprim[q]] = 2;
                }
            }
        }
        std::size_t nflip = 0;
        for (std::uint32_t p : planes) {
            if (cell_plane(plane[p].data(), u, v, J, p, s.pc, np))
                s.involved[p] = 2;
            else if (members.member(p, u, v))
                s.flipped[nflip++] = p;
        }
        // A bounded primitive with items near but none meeting the cell lies
        // in or out of all of it, as its exact test at the centre says; one
        // with no item near, as the index recorded it at a busy cell among
        // the pixel's (or by its exact test beyond the index).
        for (std::size_t k = 0; k < ni; ++k) {
            const std::uint32_t id = s.ids[k];
            const std::uint32_t p = id < ne ? eprim[id] : rprim[id - ne];
            if (s.involved[p] == 1) {
                s.involved[p] = 3;
                if (members.member(p, u, v)) s.flipped[nflip++] = p;
            }
        }
        if (busy != 0xFFFFFFFFu) {
            for (std::uint32_t z = inset_off[busy]; z < inset_off[busy + 1]; ++z)
                if (!s.involved[inset[z]]) s.flipped[nflip++] = inset[z];
        } else {
            for (std::size_t p = 0; p < expr.prims(); ++p)
                if (!s.involved[p] && kinds[p] != kHalfPlane && members.member(p, u, v))
                    s.flipped[nflip++] = static_cast<std::uint32_t>(p);
        }
        if (nseg > 0 && !close_rings(f, u, v, a, b, c, d, s, np, nseg)) return point(u, v, s);
        for (std::size_t k = 0; k < nflip; ++k) expr.flip(s.count, s.value, s.member, s.flipped[k]);
        const double r = np == 0 ? (s.value[0] ? 1.0 : 0.0) : cell_area(s.pc, np, expr, s);
        for (std::size_t k = 0; k < nflip; ++k) expr.flip(s.count, s.value, s.member, s.flipped[k]);
        return r;
    }

    // The ring sets' pieces closed on the cell's left side: each ring set's
    // membership just left of the cell flips where its pieces meet that side
    // (tog), and is fixed by its exact test at a point of the cell that no
    // ring piece comes near (the polygon path's candidates): vertical pieces
    // on x = 0 where it is inside. False when no candidate is clear of them
    // all and the last resort, every ring clipped to the cell, is needed.
    bool close_rings(const PixelFrame &f, double u, double v, double a, double b, double c,
                     double d, const ShapeScratch &s, std::size_t &np, std::size_t nseg) const {
        for (const auto &cand : kCandidates) {
            double Ru = u, Rv = v, rx = 0.5, rt = 0.5;
            if (cand[0] != 0.0 || cand[1] != 0.0) {
                Ru = u + (a * cand[0] + b * cand[1]);
                Rv = v + (c * cand[0] + d * cand[1]);
                DD lx, lt;
                f.local(two_sum(Ru, -u), two_sum(Rv, -v), lx, lt);
                rx = lx.hi, rt = lt.hi;
                if (!(rx > 0.0625 && rx < 0.9375 && rt > 0.0625 && rt < 0.9375)) continue;
            }
            bool clear = true;
            for (std::size_t k = 0; k < nseg && clear; ++k)
                clear = dist2(s.seg[k], rx, rt) > kClearance2;
            if (!clear) continue;
            const std::size_t n0 = np;
            for (std::size_t k = 0; k < n0; ++k) {
                const std::uint32_t p = s.pc[k].prim;
                if (kinds[p] != kRingSet || s.involved[p] != 2) continue;
                s.involved[p] = 4;  // closed
                // Membership left of the cell at rt, and where it flips.
                bool left = members.member(p, Ru, Rv);
                std::size_t nt = 0;
                for (std::size_t j = 0; j < n0; ++j) {
                    const ShapePiece &q = s.pc[j];
                    if (q.prim != p) continue;
                    if (q.t0 <= rt && rt < q.t1 && x_at(CellPiece{q.x0, q.t0, q.x1, q.t1}, rt) < rx)
                        left = !left;
                    if (q.x0 == 0.0) s.tog[nt++] = q.t0;
                    if (q.x1 == 0.0) s.tog[nt++] = q.t1;
                }
                std::sort(s.tog, s.tog + nt);
                add_left_side(p, left, rt, s.tog, nt, s.pc, np);
            }
            return true;
        }
        return last_resort(f, s, np);
    }

    // Vertical pieces on x = 0 where the left membership is inside: it is
    // `at` at height t and flips at each of tog[0 .. nt).
    static void add_left_side(std::uint32_t p, bool at, double t, const double *tog, std::size_t nt,
                              ShapePiece *pc, std::size_t &np) {
        std::size_t below = 0;
        while (below < nt && tog[below] <= t) ++below;
        bool in = at ^ ((below & 1) != 0);  // at height 0, below every flip
        double from = 0.0;
        for (std::size_t k = 0; k <= nt; ++k) {
            const double to = k < nt ? tog[k] : 1.0;
            if (in && to > from) pc[np++] = {0.0, from, 0.0, to, p};
            from = to;
            in = !in;
        }
    }

    // Every ring of each involved ring set clipped to the cell, as the
    // polygon path's last resort: its pieces there replace those of the
    // edges near the pixel.
    bool last_resort(const PixelFrame &f, const ShapeScratch &s, std::size_t &np) const {
        std::size_t w = 0;
        for (std::size_t k = 0; k < np; ++k)
            if (kinds[s.pc[k].prim] != kRingSet) s.pc[w++] = s.pc[k];
        np = w;
        for (std::size_t p = 0; p < kinds.size(); ++p) {
            if (kinds[p] != kRingSet || (s.involved[p] != 2 && s.involved[p] != 4)) continue;
            CellSink sink;
            sink.pc = s.seg;
            sink.cap = cap;
            sink.tog = s.tog;
            BoxClip<CellSink> cell(0.0, 0.0, 1.0, 1.0, sink);
            ToCell<BoxClip<CellSink>> to_cell{f, cell};
            BoxClip<ToCell<BoxClip<CellSink>>> box(-f.R, -f.R, f.R, f.R, to_cell);
            for (std::size_t r = 0; r + 1 < rstart[p].size(); ++r) {
                for (std::size_t k = rstart[p][r]; k < rstart[p][r + 1]; ++k)
                    box.push({two_sum(rvx[p][k], -f.u), two_sum(rvy[p][k], -f.v)});
                box.close();
            }
            if (sink.full) return false;
            for (std::size_t k = 0; k < sink.n; ++k)
                s.pc[np++] = {sink.pc[k].x0, sink.pc[k].t0, sink.pc[k].x1, sink.pc[k].t1,
                              static_cast<std::uint32_t>(p)};
            std::sort(s.tog, s.tog + sink.ntog);
            add_left_side(static_cast<std::uint32_t>(p), sink.base, 0.0, s.tog, sink.ntog, s.pc,
                          np);
        }
        return true;
    }
};

ShapeDistorted::ShapeDistorted(const Shape &shape, const DistortedHint &hint)
    : impl_(new Impl(shape, hint)) {}

ShapeDistorted::~ShapeDistorted() = default;

std::size_t ShapeDistorted::scratch_bytes() const {
    ScratchLayout c(nullptr);
    impl_->carve(c);
    return c.size();
}

void ShapeDistorted::frac(const double *const px[6], double *out, std::size_t n,
                          void *scratch) const {
    ScratchLayout c(scratch);
    const ShapeScratch s = impl_->carve(c);
    impl_->expr.reset(s.count, s.value, s.member);
    const Impl &m = *impl_;
    const double *U = px[0], *V = px[1], *A = px[2], *B = px[3], *C = px[4], *D = px[5];
    if (!m.indexed || m.check) {
        for (std::size_t k = 0; k < n; ++k) out[k] = m.pixel(U[k], V[k], A[k], B[k], C[k], D[k], s);
        return;
    }
    // Blocks of pixels through a buffer: those the look-up decides, then the
    // others one by one (their inputs intact, as nothing of the block is
    // written yet: out may be one of them), then the block to out, with
    // streaming stores for a large output, which cost no read of it.
    double buf[kDistortedBlock];
    std::uint16_t undecided[kDistortedBlock];
    const BlockStore store(out, n);
    for (std::size_t k = 0; k < n;) {
        const std::size_t len = std::min(kDistortedBlock, n - k);
        const std::size_t nu = m.look_block(px, k, len, buf, undecided);
        for (std::size_t w = 0; w < nu; ++w) {
            const std::size_t z = k + undecided[w];
            buf[undecided[w]] = m.pixel(U[z], V[z], A[z], B[z], C[z], D[z], s);
        }
        store.put(out + k, buf, len);
        k += len;
    }
    store.done();
}

}  // namespace fenwok
