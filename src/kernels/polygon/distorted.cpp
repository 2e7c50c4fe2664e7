// Exact polygon coverage of pixels of their own (PolygonDistorted,
// polygon.h): a uniform grid of the edges decides most pixels with one
// look-up; any other pixel is computed in its own frame, where it is the
// unit cell, from the edges near it and the parity of one point of it.
//
// Map:
//   clamp01, CellPiece, x_at, ParityPoint       a piece in the cell, its x at a height,
//                                        the point of known parity
//   integrate                            the odd region's area in the cell
//   kCandidates, dist2                   the points tried as that point
//   PixelFrame, edge_piece(_exact)       an edge carried into the cell and clipped
//   CellSink, ToCell                     every ring clipped to the cell (last resort)
//   Impl::pixel_fast, pixel, pixel_slow  one pixel: the look-up, or the cell
//   Impl::last_resort                    from all the rings
//   PolygonDistorted::frac               the loop: vectors through the look-up
//                                        (lookup.h), blocks through a buffer
// The rounding bound is affine.cpp's with W = 1; the oracles are those of
// affine.cpp, and fuzz/polygon.cpp checks the two paths against each other.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

#include "kernels/config.h"
#include "kernels/dd.h"
#include "kernels/polygon/cell.h"
#include "kernels/polygon/clip.h"
#include "kernels/polygon/edges.h"
#include "kernels/polygon/lookup.h"
#include "kernels/polygon/polygon.h"
#include "kernels/polygon/scratch.h"
#include "kernels/polygon/stores.h"
#include "kernels/polygon/strips.h"
#include "kernels/targets.h"

namespace fenwok {
namespace polygon {

// The part of an edge in the pixel's cell, false if none: both ends of the
// edge carried into the cell's frame and clipped there, in double-double.
bool edge_piece_exact(const PixelFrame &f, const Edge &e, CellPiece &out) {
    DD ax = two_sum(e.ax, -f.u), ay = two_sum(e.ay, -f.v);
    DD bx = two_sum(e.bx, -f.u), by = two_sum(e.by, -f.v);
    const double R = f.R;
    if (std::max(std::max(std::fabs(ax.hi), std::fabs(ay.hi)),
                 std::max(std::fabs(bx.hi), std::fabs(by.hi))) > R &&
        !clip_segment(ax, ay, bx, by, -R, R, -R, R))
        return false;
    DD x0, t0, x1, t1;
    f.local(ax, ay, x0, t0);
    f.local(bx, by, x1, t1);
    if (!clip_segment(x0, t0, x1, t1, 0.0, 1.0, 0.0, 1.0)) return false;
    out = {clamp01(x0.hi), clamp01(t0.hi), clamp01(x1.hi), clamp01(t1.hi)};
    if (out.t1 < out.t0) out = {out.x1, out.t1, out.x0, out.t0};
    return true;
}

// The same, faster where the edge is long. Its line is taken at the point
// nearest the pixel's centre, P = a + s (b - a), in double-double so that P
// lies on it, and carried into the cell's frame with the edge's direction:
// there the line is p + lambda D, the edge is lambda in [-s, 1 - s], and the
// line's crossings with the cell's sides come from p and D, both of cell
// size for an edge that meets the cell, in double. An end of the edge near
// the cell is taken at its own transform instead, the same for both edges of
// a vertex, and so is whether it lies in the cell: the parity left of the
// cell counts the ends on its left side, which must pair up at a vertex.
// An end outside the cell is never a point of the piece: the edge enters
// (leaves) where its line crosses a side, on that side exactly.
bool edge_piece(const PixelFrame &f, const Edge &e, CellPiece &out) {
    const DD ex = two_sum(e.bx, -e.ax), ey = two_sum(e.by, -e.ay);
    const double len2 = ex.hi * ex.hi + ey.hi * ey.hi;
    double s = ((f.u - e.ax) * ex.hi + (f.v - e.ay) * ey.hi) / len2;
    if (!(s >= 0.0)) s = 0.0;  // NaN too
    if (s > 1.0) s = 1.0;
    DD px, pt, qx, qt;
    f.local(two_sum(e.ax, -f.u) + ex * s, two_sum(e.ay, -f.v) + ey * s, px, pt);
    f.J.inverse(ex, ey, qx, qt);
    const double p[2] = {px.hi, pt.hi}, D[2] = {qx.hi, qt.hi};
    if (!(std::isfinite(p[0]) && std::isfinite(p[1]) && std::isfinite(D[0]) && std::isfinite(D[1])))
        return edge_piece_exact(f, e, out);
    // The line's span of lambda in the cell, and the sides it enters and leaves by.
    double lo = -INFINITY, hi = INFINITY;
    int lo_side = -1, hi_side = -1;
    for (int k = 0; k < 4; ++k) {
        const int axis = k / 2;
        const double bound = (k % 2) ? 1.0 : 0.0;
        if (D[axis] == 0.0) {
            if ((k % 2) ? p[axis] > bound : p[axis] < bound) return false;
            continue;
        }
        const double lam = (bound - p[axis]) / D[axis];
        if ((D[axis] > 0.0) == (k % 2 == 0)) {
            if (lam > lo) lo = lam, lo_side = k;
        } else if (lam < hi) {
            hi = lam, hi_side = k;
        }
    }
    // An end of the edge: in the cell or not, and where, from its own
    // transform when the line's arithmetic puts it near the cell.
    struct End {
        bool near = false, inside = false;
        double x = 0.0, t = 0.0;
    };
    auto end_at = [&](double lam, double wx, double wy) {
        End r;
        const double ax = p[0] + lam * D[0], at = p[1] + lam * D[1];
        constexpr double near = 0x1p-20;
        if (!(ax >= -near && ax <= 1.0 + near && at >= -near && at <= 1.0 + near)) return r;
        DD lx, lt;
        f.local(two_sum(wx, -f.u), two_sum(wy, -f.v), lx, lt);
        r.near = true, r.x = lx.hi, r.t = lt.hi;
        r.inside = r.x >= 0.0 && r.x <= 1.0 && r.t >= 0.0 && r.t <= 1.0;
        return r;
    };
    // From an end outside the cell, heading (dx, dt) along the edge: the
    // edge can reach the cell only heading inward across every side that
    // end lies beyond (the cell is convex).
    auto heads_in = [](const End &r, double dx, double dt) {
        return (r.x >= 0.0 || dx > 0.0) && (r.x <= 1.0 || dx < 0.0) && (r.t >= 0.0 || dt > 0.0) &&
               (r.t <= 1.0 || dt < 0.0);
    };
    const double la = -s, lb = 1.0 - s;
    const End A = end_at(la, e.ax, e.ay), B = end_at(lb, e.bx, e.by);
    if ((A.near && !A.inside && !heads_in(A, D[0], D[1])) ||
        (B.near && !B.inside && !heads_in(B, -D[0], -D[1])))
        return false;
    // The piece starts where the line crosses in (lo, on side lo_side) for
    // an end outside the cell, and ends where it crosses out (hi) likewise.
    // For an end within rounding of a side that holds however lo and la
    // round: the point at la would lie neither at the end nor on the side,
    // and the side's flip of the parity left of the cell would be lost.
    const bool in_a = !A.inside && (A.near ? lo_side >= 0 : lo > la);
    const bool in_b = !B.inside && (B.near ? hi_side >= 0 : hi < lb);
    const double l0 = in_a ? lo : la, l1 = in_b ? hi : lb;
    if (!A.inside && !B.inside && l1 < l0) return false;
    // A point where the edge crosses a side: on that side exactly.
    auto side_point = [&](double lam, int side, double &x, double &t) {
        x = p[0] + lam * D[0], t = p[1] + lam * D[1];
        if (side >= 0) ((side / 2) ? t : x) = (side % 2) ? 1.0 : 0.0;
    };
    double x0, t0, x1, t1;
    if (A.inside)
        x0 = A.x, t0 = A.t;
    else
        side_point(l0, in_a ? lo_side : -1, x0, t0);
    if (B.inside)
        x1 = B.x, t1 = B.t;
    else
        side_point(l1, in_b ? hi_side : -1, x1, t1);
    out = {clamp01(x0), clamp01(t0), clamp01(x1), clamp01(t1)};
    if (out.t1 < out.t0) out = {out.x1, out.t1, out.x0, out.t0};
    return true;
}

}  // namespace polygon

using namespace polygon;

namespace {

struct ParityPoint {
    double x, t;
    bool parity;
};

struct CellScratch {
    std::uint32_t *ids;
    CellPiece *pc;
    double *tog, *ev, *xb, *xt;
    std::uint32_t *span;
};

// Area of the odd region in the unit cell, from its pieces and the parity
// just left of the cell (left of every piece, also of pieces on x = 0),
// which flips at the heights in tog (sorted). With `ref` that parity is
// known up to a constant, fixed by the parity at a point of the cell; else
// it is `base` in the lowest strip. -1 when the point lies in no strip.
double integrate(const CellPiece *pc, std::size_t n, const double *tog, std::size_t ntog,
                 const ParityPoint *ref, bool base, const CellScratch &s) {
    std::size_t ne = 0;
    s.ev[ne++] = 0.0;
    s.ev[ne++] = 1.0;
    for (std::size_t k = 0; k < n; ++k) {
        if (pc[k].t0 > 0.0 && pc[k].t0 < 1.0) s.ev[ne++] = pc[k].t0;
        if (pc[k].t1 > 0.0 && pc[k].t1 < 1.0) s.ev[ne++] = pc[k].t1;
    }
    for (std::size_t k = 0; k < ntog; ++k) s.ev[ne++] = tog[k];
    std::sort(s.ev, s.ev + ne);
    ne = static_cast<std::size_t>(std::unique(s.ev, s.ev + ne) - s.ev);

    double S[2][2] = {{0.0, 0.0}, {0.0, 0.0}};  // [relative parity][A0, h - A0]
    int offset = ref ? -1 : (base ? 1 : 0);
    unsigned q = 0;
    std::size_t ti = 0;
    std::uint32_t *span = s.span;
    double *xb = s.xb, *xt = s.xt;
    for (std::size_t e = 0; e + 1 < ne; ++e) {
        const double tb = s.ev[e], tt = s.ev[e + 1];
        for (; ti < ntog && tog[ti] <= tb; ++ti) q ^= 1u;
        std::size_t ns = 0;
        for (std::size_t k = 0; k < n; ++k)
            if (pc[k].t0 <= tb && pc[k].t1 >= tt && pc[k].t0 < pc[k].t1)
                span[ns++] = static_cast<std::uint32_t>(k);
        for (std::size_t k = 0; k < ns; ++k) xb[span[k]] = x_at(pc[span[k]], tb);
        auto less = [xb, xt](std::uint32_t p, std::uint32_t r) {
            const double kp = xb[p] + xt[p], kr = xb[r] + xt[r];
            return kp < kr || (kp == kr && p < r);
        };
        auto tops = [&](double t) {
            for (std::size_t k = 0; k < ns; ++k) xt[span[k]] = x_at(pc[span[k]], t);
            insertion_sort(span, ns, less);
        };
        double cb = tb;
        for (;;) {
            double ct = tt;
            tops(ct);
            for (int splits = 0; splits < kMaxSplits; ++splits) {
                double tc = ct;
                for (std::size_t k = 0; k + 1 < ns; ++k) {
                    const std::uint32_t a = span[k], b = span[k + 1];
                    const double db = xb[a] - xb[b], dt = xt[a] - xt[b];
                    if ((db > kTouch && dt < -kTouch) || (db < -kTouch && dt > kTouch)) {
                        const double x = cb + (ct - cb) * (db / (db - dt));
                        if (x > cb && x < tc) tc = x;
                    }
                }
                if (!(tc < ct)) break;
                ct = tc;
                tops(ct);
            }
            const double h = ct - cb;
            double a0 = 0.0;
            for (std::size_t k = 0; k < ns; ++k) {
                const double right = h * (1.0 - (xb[span[k]] + xt[span[k]]) * 0.5);
                a0 += (k & 1) ? -right : right;
            }
            S[q][0] += a0;
            S[q][1] += h - a0;
            if (ref && cb <= ref->t && ref->t < ct) {
                unsigned left = 0;
                for (std::size_t k = 0; k < ns; ++k) left += x_at(pc[span[k]], ref->t) < ref->x;
                offset = static_cast<int>((ref->parity ? 1u : 0u) ^ (left & 1u) ^ q);
            }
            if (ct == tt) break;
            cb = ct;
            for (std::size_t k = 0; k < ns; ++k) xb[span[k]] = xt[span[k]];
        }
    }
    if (offset < 0) return -1.0;
    return clamp01(offset ? S[0][1] + S[1][0] : S[0][0] + S[1][1]);
}

}  // namespace

struct PolygonDistorted::Impl {
    std::vector<Edge> edges;
    std::vector<double> vx, vy;  // the rings, for the last resort
    std::vector<std::size_t> rstart;
    double ex0 = 0.0, ey0 = 0.0, ex1 = 0.0, ey1 = 0.0;  // the edges' bounding box
    RayIndex ray;
    EdgeGrid grid;
    bool grid_all = true;  // the grid's box holds every edge
    double small = -1.0;   // pixels with both half-extents up to this fit the one look-up
    int check = 0;

    Impl(const Rings &rings, const DistortedHint &hint)
        : edges(collect_edges(rings)), check(hint.check) {
        rstart.push_back(0);
        for (std::size_t r = 0; r < rings.count; ++r) {
            if (!encloses(rings, r)) continue;
            vx.insert(vx.end(), rings.x + rings.start[r], rings.x + rings.start[r + 1]);
            vy.insert(vy.end(), rings.y + rings.start[r], rings.y + rings.start[r + 1]);
            rstart.push_back(vx.size());
        }
        if (edges.empty()) return;
        ray.build(edges);
        ex0 = ex1 = edges[0].ax;
        ey0 = edges[0].ay, ey1 = edges[0].by;
        for (const Edge &g : edges) {
            ex0 = std::min({ex0, g.ax, g.bx}), ex1 = std::max({ex1, g.ax, g.bx});
            ey0 = std::min(ey0, g.ay), ey1 = std::max(ey1, g.by);
        }
        double qx0 = ex0, qy0 = ey0, qx1 = ex1, qy1 = ey1;
        if (hint.u0 <= hint.u1 && hint.v0 <= hint.v1) {
            const double pad = 2.0 * std::max(hint.pixel, 0.0);
            const double hx0 = hint.u0 - pad, hx1 = hint.u1 + pad, hy0 = hint.v0 - pad,
                         hy1 = hint.v1 + pad;
            if (hx0 > qx0 || hx1 < qx1 || hy0 > qy0 || hy1 < qy1) {
                const double ax0 = std::max(qx0, hx0), ax1 = std::min(qx1, hx1);
                const double ay0 = std::max(qy0, hy0), ay1 = std::min(qy1, hy1);
                if (ax0 <= ax1 && ay0 <= ay1) {
                    qx0 = ax0, qx1 = ax1, qy0 = ay0, qy1 = ay1;
                    grid_all = false;
                }
            }
        }
        // Cells a little larger than the typical pixel, so that most pixels
        // fit the one look-up.
        // As many cells as half the pixels, from 2^20 to 2^22: building them
        // costs some nanoseconds each.
        const double max_cells =
            std::clamp(static_cast<double>(hint.pixels) / 2.0, 1048576.0, 4194304.0);
        grid.build(edges, qx0, qy0, qx1, qy1, hint.pixel > 0.0 ? 1.5 * hint.pixel : 0.0, max_cells);
        small = grid.cs - 4.0 * grid.margin;
    }

    CellScratch carve(ScratchLayout &c) const {
        const std::size_t cap = edges.size() + 8;
        CellScratch s;
        s.ids = c.take<std::uint32_t>(cap);
        s.pc = c.take<CellPiece>(cap);
        s.tog = c.take<double>(2 * cap);
        s.ev = c.take<double>(4 * cap + 4);
        s.xb = c.take<double>(cap);
        s.xt = c.take<double>(cap);
        s.span = c.take<std::uint32_t>(cap);
        return s;
    }

    // A pixel no larger than a cell lies in the cells around its centre's
    // (the margin covers the rounding of its extent and of the cell index):
    // one look-up decides it when none of them has an edge. A centre beyond
    // the grid takes its nearest outer cell, whose neighbourhood holds the
    // pixel as what lies beyond counts in the outer cells (or, when the grid
    // holds every edge, is 0). -1: undecided.
    double pixel_fast(double u, double v, double a, double b, double c, double d) const {
        // x - x is 0 for a finite x, NaN otherwise.
        if (!((((u - u) + (v - v)) + ((a - a) + (b - b))) + ((c - c) + (d - d)) == 0.0)) return 0.0;
        const double hx = 0.5 * (std::fabs(a) + std::fabs(b)),
                     hy = 0.5 * (std::fabs(c) + std::fabs(d));
        if (check == 0 && hx <= small && hy <= small) {
            const double tx = (u - grid.x0) * grid.inv, ty = (v - grid.y0) * grid.inv;
            if ((tx - tx) + (ty - ty) == 0.0) {
                // Beyond the grid when it holds every edge: beyond them all
                // by more than a cell.
                if (grid_all && !(tx >= 0.0 && tx < static_cast<double>(grid.gx) && ty >= 0.0 &&
                                  ty < static_cast<double>(grid.gy)))
                    return 0.0;
                const double cx = std::min(std::max(tx, 0.0), static_cast<double>(grid.gx) - 0.5);
                const double cy = std::min(std::max(ty, 0.0), static_cast<double>(grid.gy) - 0.5);
                const std::uint8_t st = grid.near(static_cast<std::size_t>(cy) * grid.gx +
                                                  static_cast<std::size_t>(cx));
                if (st < 2) return st;
            }
        }
        return -1.0;
    }

    double pixel(double u, double v, double a, double b, double c, double d,
                 const CellScratch &s) const {
        if (edges.empty()) return 0.0;
        const double r = pixel_fast(u, v, a, b, c, d);
        return r >= 0.0 ? r : pixel_slow(u, v, a, b, c, d, s);
    }

    __attribute__((noinline)) double pixel_slow(double u, double v, double a, double b, double c,
                                                double d, const CellScratch &s) const {
        const double hx = 0.5 * (std::fabs(a) + std::fabs(b)),
                     hy = 0.5 * (std::fabs(c) + std::fabs(d));
        const double m = grid.margin;
        if (u - hx > ex1 + m || u + hx < ex0 - m || v - hy > ey1 + m || v + hy < ey0 - m)
            return 0.0;
        const bool in_grid =
            u - hx >= grid.x0 && u + hx <= grid.x1 && v - hy >= grid.y0 && v + hy <= grid.y1;
        std::size_t c0 = 0, c1 = 0, r0 = 0, r1 = 0;
        const bool use_grid = in_grid || grid_all;
        if (use_grid) {
            c0 = grid.col(u - hx - m), c1 = grid.col(u + hx + m);
            r0 = grid.row(v - hy - m), r1 = grid.row(v + hy + m);
            if (check == 0) {
                bool clear = true;
                for (std::size_t r = r0; r <= r1 && clear; ++r)
                    for (std::size_t k = c0; k <= c1; ++k)
                        if (grid.state(r * grid.gx + k) == 2) {
                            clear = false;
                            break;
                        }
                if (clear) return grid.state(r0 * grid.gx + c0);
            }
        }
        // The edges near the pixel, each once.
        const std::size_t cap = edges.size() + 8;
        std::size_t ne = 0;
        bool all = !use_grid;
        if (use_grid) {
            for (std::size_t r = r0; r <= r1 && !all; ++r)
                grid.edges_in(r, c0, c1, [&](std::uint32_t id) {
                    if (all) return;
                    if (ne == cap) {
                        std::sort(s.ids, s.ids + ne);
                        ne = static_cast<std::size_t>(std::unique(s.ids, s.ids + ne) - s.ids);
                        if (ne >= edges.size()) {
                            all = true;
                            return;
                        }
                    }
                    s.ids[ne++] = id;
                });
            if (!all) {
                insertion_sort(s.ids, ne, [](std::uint32_t p, std::uint32_t q) { return p < q; });
                ne = static_cast<std::size_t>(std::unique(s.ids, s.ids + ne) - s.ids);
            }
        }
        // Pieces of the edges whose boxes meet the pixel's.
        const double bu0 = u - hx - m, bu1 = u + hx + m, bv0 = v - hy - m, bv1 = v + hy + m;
        // Along a line's normal n the pixel reaches |n.J1|/2 + |n.J2|/2 from
        // its centre: an edge whose line passes farther off cannot meet it
        // (the margin covers the rounding of the cross product, a few ulps of
        // |ab| |ac|).
        auto near_box = [&](const Edge &g) {
            if (!(std::max(g.ax, g.bx) >= bu0 && std::min(g.ax, g.bx) <= bu1 && g.by >= bv0 &&
                  g.ay <= bv1))
                return false;
            const double ex = g.bx - g.ax, ey = g.by - g.ay;  // n = (-ey, ex)
            const double cross = ex * (v - g.ay) - ey * (u - g.ax);
            const double reach = 0.5 * (std::fabs(ex * c - ey * a) + std::fabs(ex * d - ey * b));
            const double len = std::fabs(ex) + std::fabs(ey);
            return std::fabs(cross) <= reach + m * len;
        };
        std::size_t nn = 0;
        if (all) {
            for (std::size_t k = 0; k < edges.size(); ++k)
                if (near_box(edges[k])) s.ids[nn++] = static_cast<std::uint32_t>(k);
        } else {
            for (std::size_t k = 0; k < ne; ++k)
                if (near_box(edges[s.ids[k]])) s.ids[nn++] = s.ids[k];
        }
        // No edge meets the pixel: it has the parity of its centre, which a
        // cell without edges around the centre has too.
        auto centre = [&] {
            if (use_grid) {
                const std::uint8_t st = grid.state(grid.row(v) * grid.gx + grid.col(u));
                if (st < 2) return static_cast<double>(st);
            }
            return ray.parity(u, v) ? 1.0 : 0.0;
        };
        if (nn == 0 && check != 2) return centre();

        const PixelFrame f(u, v, a, b, c, d, 2.0 * std::max(hx, hy) * (1.0 + 0x1p-20));
        if (f.J.singular) return ray.parity(u, v) ? 1.0 : 0.0;
        if (check == 2) return last_resort(f, s);
        std::size_t np = 0;
        for (std::size_t k = 0; k < nn; ++k) np += edge_piece(f, edges[s.ids[k]], s.pc[np]);
        if (np == 0) return centre();

        // The point of known parity.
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
            for (std::size_t k = 0; k < np && clear; ++k)
                clear = dist2(s.pc[k], rx, rt) > kClearance2;
            if (!clear) continue;
            std::size_t nt = 0;
            for (std::size_t k = 0; k < np; ++k) {
                if (s.pc[k].x0 == 0.0) s.tog[nt++] = s.pc[k].t0;
                if (s.pc[k].x1 == 0.0) s.tog[nt++] = s.pc[k].t1;
            }
            std::sort(s.tog, s.tog + nt);
            const ParityPoint ref{rx, rt, ray.parity(Ru, Rv)};
            const double area = integrate(s.pc, np, s.tog, nt, &ref, false, s);
            if (area >= 0.0) return area;
        }
        return last_resort(f, s);
    }

    // Every ring clipped to the pixel (world box, then its cell), as the
    // affine grid does it: exact whatever passes near which point.
    double last_resort(const PixelFrame &f, const CellScratch &s) const {
        CellSink sink;
        sink.pc = s.pc;
        sink.cap = edges.size() + 8;
        sink.tog = s.tog;
        BoxClip<CellSink> cell(0.0, 0.0, 1.0, 1.0, sink);
        ToCell<BoxClip<CellSink>> to_cell{f, cell};
        BoxClip<ToCell<BoxClip<CellSink>>> box(-f.R, -f.R, f.R, f.R, to_cell);
        for (std::size_t r = 0; r + 1 < rstart.size(); ++r) {
            for (std::size_t k = rstart[r]; k < rstart[r + 1]; ++k)
                box.push({two_sum(vx[k], -f.u), two_sum(vy[k], -f.v)});
            box.close();
        }
        if (sink.full) return ray.parity(f.u, f.v) ? 1.0 : 0.0;  // cannot happen: see CellSink
        std::sort(s.tog, s.tog + sink.ntog);
        return integrate(s.pc, sink.n, s.tog, sink.ntog, nullptr, sink.base, s);
    }
};

PolygonDistorted::PolygonDistorted(const Rings &rings, const DistortedHint &hint)
    : impl_(new Impl(rings, hint)) {}

PolygonDistorted::~PolygonDistorted() = default;

std::size_t PolygonDistorted::scratch_bytes() const {
    ScratchLayout c(nullptr);
    impl_->carve(c);
    return c.size();
}

void PolygonDistorted::frac(const double *const px[6], double *out, std::size_t n,
                            void *scratch) const {
    ScratchLayout c(scratch);
    const CellScratch s = impl_->carve(c);
    const Impl &m = *impl_;
    const double *U = px[0], *V = px[1], *A = px[2], *B = px[3], *C = px[4], *D = px[5];
    std::size_t k = 0;
#if FENWOK_HAVE_HWY
    // A vector of pixels at a time through the one look-up (lookup.h), with
    // the tests and rules of pixel_fast, so that a pixel gets the same bits
    // whichever way it goes. Blocks of pixels go through a buffer: the
    // pixels decided there, then the pixels left undecided one by one
    // (their inputs intact, as nothing of the block is written yet), then
    // the block to out, with streaming stores for a large output, which
    // cost no read of it (its first pixels one by one, up to a line).
    bool vectors = !m.edges.empty() && m.check == 0;
#ifdef FENWOK_TARGET_CONTROL
    vectors = vectors && !scalar_only();  // the scalar reference: every pixel by pixel()
#endif
    if (vectors) {
        alignas(kStreamAlign) double buf[kDistortedBlock];
        std::uint16_t undecided[kDistortedBlock];
        const bool stream =
            n >= kDistortedStreamMin && !(reinterpret_cast<std::uintptr_t>(out) & 7);
        if (stream)
            for (; k < n && reinterpret_cast<std::uintptr_t>(out + k) % kStreamAlign != 0; ++k)
                out[k] = m.pixel(U[k], V[k], A[k], B[k], C[k], D[k], s);
        const CellLookup look{2.0 * m.small,  // 2 hx = |a| + |b| against 2 small (exact doubling)
                              m.grid.x0,     m.grid.y0,          m.grid.inv, m.grid.gx,
                              m.grid.gy,     m.grid.cell.data(), m.grid_all};
        while (k < n) {
            const std::size_t len = std::min(kDistortedBlock, n - k);
            const std::size_t nu = decide_cells(look, px, k, len, buf, undecided);
            for (std::size_t w = 0; w < nu; ++w) {
                const std::size_t z = k + undecided[w];
                buf[undecided[w]] = m.pixel(U[z], V[z], A[z], B[z], C[z], D[z], s);
            }
            if (stream)
                stream_copy(buf, out + k, len);
            else
                std::memcpy(out + k, buf, len * sizeof(double));
            k += len;
        }
        if (stream) hwy::FlushStream();
    }
#endif
    for (; k < n; ++k) out[k] = m.pixel(U[k], V[k], A[k], B[k], C[k], D[k], s);
}

}  // namespace fenwok
