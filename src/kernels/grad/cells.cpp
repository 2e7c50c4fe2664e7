// The active boundary's pieces cut into pixels (grad.h): records.
//
// Map:
//   emit                        one piece of a cell: its integrals (grad.h's closed forms)
//   off_line, along_side        a segment on, beside or across a side between cells: its cells
//   keep_side                   a sub-arc of a rim that touches a side: the rim's side
//   walk_segment, walk_arc      a piece through the cells of a frame, cut at every side
//   Gradient::prepare,
//     piece_records             an affine grid: every piece through the grid's cells
//   Gradient::index,
//     pixel_records             pixels of their own: the pieces near each pixel, each
//                               walked through the pixel's own single cell

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <new>
#include <utility>
#include <vector>

#include "kernels/dd.h"
#include "kernels/grad/active.h"
#include "kernels/grad/grad.h"
#include "kernels/grad/impl.h"
#include "kernels/orient.h"
#include "kernels/shapes/conic.h"

namespace fenwok {
namespace grad {

namespace {

constexpr double kTwoPi = 6.283185307179586;
constexpr double kPi = 3.141592653589793;

// The piece from Pa to Pb (pixel frame) in cell (i, j); d = Pb - Pa as
// the caller has it most accurately. arc: its conic (the lens between the
// arc and its chord), ta and tb its angles; otherwise lm is the edge's
// parameter at the middle.
void emit(const Frame &f, std::size_t i, std::size_t j, double ax, double ay, double bx, double by,
          double dx, double dy, std::uint32_t piece, const Conic *arc, double ta, double tb,
          double lm, std::vector<Record> &out) {
    const double cx = static_cast<double>(j) + 0.5, cy = static_cast<double>(i) + 0.5;
    const double xa = ax - cx, ya = ay - cy, xm = 0.5 * ((ax - cx) + (bx - cx)),
                 ym = 0.5 * ((ay - cy) + (by - cy));
    const double *J = f.J;
    const double wu = J[0] * dx + J[1] * dy, wv = J[2] * dx + J[3] * dy;
    const double au = J[0] * xa + J[1] * ya, av = J[2] * xa + J[3] * ya;
    const double mu = J[0] * xm + J[1] * ym, mv = J[2] * xm + J[3] * ym;
    const double s = f.inv_area;
    Record r;
    r.pixel = f.base + static_cast<std::int64_t>(i * f.nx + j);
    r.piece = piece;
    const double x = static_cast<double>(j), y = static_cast<double>(i);
    r.qu = f.ou + (J[0] * x + J[1] * y);
    r.qv = f.ov + (J[2] * x + J[3] * y);
    // Divided by the area first, so that no product of two world lengths
    // overflows where the pixels are huge but their ratio is not.
    r.su = wv * s;
    r.sv = -wu * s;
    r.turn = r.sv * mu - r.su * mv;
    r.grow = au * r.su + av * r.sv;
    if (arc) {
        r.grow += 2.0 * arc->lens(dx, dy);
        r.sweep = (tb - ta) * s;
        r.cos2 = std::cos(ta + tb) * std::sin(tb - ta) * s;
    } else {
        r.sweep = lm;
        r.cos2 = 0.0;
    }
    // A rim some 2^50 times the pixel's size or more has no point of it the
    // pixel can place (its angles' rounding is more than the pixel): such a
    // record, whose integrals may overflow, is left out.
    for (double v : {r.su, r.sv, r.turn, r.grow, r.sweep, r.cos2, r.qu, r.qv})
        if (!std::isfinite(v)) return;
    out.push_back(r);
}

// The parameters in (lo, hi) at which p + l d crosses an integer in
// [k0, k1], in increasing order.
void integer_crossings(double p, double d, double lo, double hi, double k0, double k1,
                       std::vector<double> &ls) {
    if (d == 0.0) return;
    const double a = p + lo * d, b = p + hi * d;
    const double first = std::max(k0, std::ceil(std::min(a, b)));
    const double last = std::min(k1, std::floor(std::max(a, b)));
    if (!(first <= last)) return;
    const std::size_t n = static_cast<std::size_t>(last - first) + 1;
    for (std::size_t q = 0; q < n; ++q) {
        const double k = d > 0.0 ? first + static_cast<double>(q) : last - static_cast<double>(q);
        const double l = (k - p) / d;
        if (l > lo && l < hi) ls.push_back(l);
    }
}

// How far the world point (u, v) lies from the frame's line Y = k (row) or
// X = k: Y - k (X - k), exactly 0 on it and of the exact sign, to a few
// units of 2^-53 of itself (not of Y), NaN where the terms leave the
// doubles. With r = w - o and J's columns c0, c1, w = o + J (X - 1/2, Y -
// 1/2) gives c0 x r - (k - 1/2) det J = (Y - k) det J and r x c1 - (k -
// 1/2) det J = (X - k) det J, the left sides summed exactly as an expansion
// (orient.h).
double off_line(const Frame &f, double u, double v, double k, bool row) {
    const double *J = f.J;
    const DD ru = two_sum(u, -f.ou), rv = two_sum(v, -f.ov);
    const double a = row ? J[0] : J[3], b = row ? -J[2] : -J[1];
    const DD p = row ? rv : ru, q = row ? ru : rv;
    double e[32];
    std::size_t n = 0;
    const auto add = [&](DD t) { n = grow(e, n, t.lo), n = grow(e, n, t.hi); };
    add(two_prod(a, p.hi)), add(two_prod(a, p.lo)), add(two_prod(b, q.hi)), add(two_prod(b, q.lo));
    const DD d0 = two_prod(J[0], J[3]), d1 = two_prod(-J[1], J[2]);
    for (double x : {d0.hi, d0.lo, d1.hi, d1.lo}) add(two_prod(x, 0.5 - k));
    double sum = 0.0;
    for (std::size_t i = 0; i < n; ++i) sum += e[i];
    const double off = sum / (d0 + d1).hi;
    return std::isfinite(off) ? off : NAN;
}

// A segment along a side between cells (a ring's edge on the line between
// two rows of pixels, a rounding off it, or crossing it at a tiny angle)
// lies within the rounding of the frame's inverse of that side, and so
// would its pieces' midpoints and its crossing of the side. Where both its
// ends lie within 2^-30 of such a line k, their offsets from it decide its
// cell along that axis: k - 1 below the line, k on it or above (grad.h: a
// boundary along a side counts in the cell above or right of it), from the
// start to l = cross and from there to the end (the exact crossing of the
// side, to rounding of the offsets), on an affine grid as in each pixel's
// own frame; the coordinates are then put on the line. Else NaN cells.
struct Along {
    double first = NAN, second = NAN, cross = INFINITY;
    double cell(double l) const { return l < cross ? first : second; }
};

Along along_side(const Frame &f, const Piece &pc, double &a, double &b, bool row) {
    Along s;
    const double k = std::round(a);
    const double tol = 0x1p-30 * (1.0 + std::fabs(k));
    if (!(std::fabs(a - k) <= tol && std::fabs(b - k) <= tol)) return s;
    const double da = off_line(f, pc.au, pc.av, k, row), db = off_line(f, pc.bu, pc.bv, k, row);
    if (std::isnan(da) || std::isnan(db)) return s;
    a = b = k;
    s.first = da < 0.0 || (da == 0.0 && db < 0.0) ? k - 1.0 : k;
    s.second = s.first;
    if ((da < 0.0 && db > 0.0) || (da > 0.0 && db < 0.0)) {
        s.cross = da / (da - db);
        s.second = db < 0.0 ? k - 1.0 : k;
    }
    return s;
}

void walk_segment(const Frame &f, const Piece &pc, std::uint32_t id, std::vector<Record> &out) {
    double Ax, Ay, Bx, By;
    f.to_pixel(pc.au, pc.av, Ax, Ay);
    f.to_pixel(pc.bu, pc.bv, Bx, By);
    const Along row = along_side(f, pc, Ay, By, true), col = along_side(f, pc, Ax, Bx, false);
    const double Dx = Bx - Ax, Dy = By - Ay;
    const double W = static_cast<double>(f.nx), H = static_cast<double>(f.ny);
    // The piece's part inside [0, W] x [0, H].
    double lo = pc.t0, hi = pc.t1;
    const auto clip = [&](double p, double d, double top) {
        if (d == 0.0) {
            if (!(p >= 0.0 && p <= top)) hi = -INFINITY;
            return;
        }
        double a = (0.0 - p) / d, b = (top - p) / d;
        if (a > b) std::swap(a, b);
        lo = std::max(lo, a), hi = std::min(hi, b);
    };
    clip(Ax, Dx, W);
    clip(Ay, Dy, H);
    if (!(hi > lo)) return;
    thread_local std::vector<double> xs, ys, ls;
    xs.clear(), ys.clear(), ls.clear();
    integer_crossings(Ax, Dx, lo, hi, 0.0, W, xs);
    integer_crossings(Ay, Dy, lo, hi, 0.0, H, ys);
    ls.push_back(lo);
    std::merge(xs.begin(), xs.end(), ys.begin(), ys.end(), std::back_inserter(ls));
    for (double c : {row.cross, col.cross})
        if (c > lo && c < hi) ls.insert(std::upper_bound(ls.begin(), ls.end(), c), c);
    ls.push_back(hi);
    for (std::size_t k = 0; k + 1 < ls.size(); ++k) {
        const double la = ls[k], lb = ls[k + 1];
        if (!(lb > la)) continue;
        const double lm = 0.5 * (la + lb);
        const double X = Ax + lm * Dx, Y = Ay + lm * Dy;
        const double cx = std::isnan(col.first) ? X : col.cell(lm),
                     cy = std::isnan(row.first) ? Y : row.cell(lm);
        if (!(cx >= 0.0 && cx < W && cy >= 0.0 && cy < H)) continue;
        const std::size_t j = static_cast<std::size_t>(cx), i = static_cast<std::size_t>(cy);
        emit(f, i, j, Ax + la * Dx, Ay + la * Dy, Ax + lb * Dx, Ay + lb * Dy, (lb - la) * Dx,
             (lb - la) * Dy, id, nullptr, 0.0, 0.0, lm, out);
    }
}

// t in [t0, t0 + 2 pi).
double from(double t, double t0) {
    double r = std::fmod(t - t0, kTwoPi);
    if (r < 0.0) r += kTwoPi;
    return t0 + r;
}

// The rim's angle at the pixel-frame point (X, Y): e = (E' + A' P) / rho.
double conic_angle(const Conic &c, DD X, DD Y) {
    const DD e0 = c.E[0] + c.A[0][0] * X + c.A[0][1] * Y;
    const DD e1 = c.E[1] + c.A[1][0] * X + c.A[1][1] * Y;
    double t = std::atan2(e1.hi, e0.hi);
    return t < 0.0 ? t + kTwoPi : t;
}

// A coordinate of the rim's point near (X, Y) (the column X's root nearest
// Y for Y, the row Y's nearest X for X), in double-double, moved to the
// double below an integer it lies just below: only where the double lies
// within 2^-30 of an integer.
double on_side(const Conic &c, double X, double Y, bool x) {
    const double v = x ? X : Y;
    if (!(std::fabs(v - std::round(v)) <= 0x1p-30)) return v;
    DD a, b;
    if (!(x ? c.row_roots(dd(Y), a, b) : c.column_roots(dd(X), a, b))) return v;
    const DD r = std::fabs(a.hi - v) <= std::fabs(b.hi - v) ? a : b;
    return r.hi == std::round(r.hi) && r.lo < 0.0 ? std::nextafter(r.hi, -INFINITY) : r.hi;
}

bool near_integer(double v) {
    return std::fabs(v - std::round(v)) <= 0x1p-30 * (1.0 + std::fabs(v));
}

// A sub-arc's coordinate v within 2^-30 of an integer k, on a rim whose
// extremes along that axis are lo and hi: below k where the rim's largest
// value is at most k (+ 2^-90 of its size), at k where its smallest is at
// least k (- as much), else v.
double keep_side(double v, DD lo, DD hi, double size) {
    const double k = std::round(v);
    if (!near_integer(v)) return v;
    const double slack = 0x1p-90 * (std::fabs(k) + size);
    if (v >= k && (hi - dd(k)).hi <= slack) return std::nextafter(k, -INFINITY);
    if (v < k && (lo - dd(k)).hi >= -slack) return k;
    return v;
}

void walk_arc(const Frame &f, const Conic &cg, const Curve &cv, const Piece &pc, std::uint32_t id,
              std::vector<Record> &out) {
    // P(t) = Pc + N e(t), N = J^-1 M.
    const double *Ji = f.Ji, *M = cv.M;
    const double N[4] = {Ji[0] * M[0] + Ji[1] * M[2], Ji[0] * M[1] + Ji[1] * M[3],
                         Ji[2] * M[0] + Ji[3] * M[2], Ji[2] * M[1] + Ji[3] * M[3]};
    double Pcx, Pcy;
    f.to_pixel(cv.cu, cv.cv, Pcx, Pcy);
    const auto at = [&](double t, double &X, double &Y) {
        const double c = std::cos(t), s = std::sin(t);
        X = Pcx + (N[0] * c + N[1] * s);
        Y = Pcy + (N[2] * c + N[3] * s);
    };
    const double t0 = pc.t0, t1 = pc.t1;
    double x0, y0, x1, y1;
    at(t0, x0, y0);
    at(t1, x1, y1);
    // The arc's extent: its ends, and the extremes it passes (X = Pc + N0 . e
    // is largest at e along N0, smallest opposite).
    double xmin = std::min(x0, x1), xmax = std::max(x0, x1);
    double ymin = std::min(y0, y1), ymax = std::max(y0, y1);
    const double tx = std::atan2(N[1], N[0]), ty = std::atan2(N[3], N[2]);
    const double rx = std::hypot(N[0], N[1]), ry = std::hypot(N[2], N[3]);
    for (int k = 0; k < 2; ++k) {
        if (from(tx + k * kPi, t0) < t1) (k ? xmin : xmax) = Pcx + (k ? -rx : rx);
        if (from(ty + k * kPi, t0) < t1) (k ? ymin : ymax) = Pcy + (k ? -ry : ry);
    }
    const double W = static_cast<double>(f.nx), H = static_cast<double>(f.ny);
    if (xmax < 0.0 || xmin > W || ymax < 0.0 || ymin > H) return;
    struct Cut {
        double t, x, y;
    };
    thread_local std::vector<Cut> cuts;
    cuts.clear();
    cuts.push_back({t0, x0, y0});
    // A root outside the arc's extent is no point of it: a rim so much
    // longer than wide that its quadratics underflow (a semi-axis ratio of
    // 1e140) gives such roots, and the cuts keep to the rest.
    const double mx = 0x1p-30 * (xmax - xmin + 1.0), my = 0x1p-30 * (ymax - ymin + 1.0);
    const auto add = [&](DD X, DD Y) {
        if (!(X.hi >= xmin - mx && X.hi <= xmax + mx && Y.hi >= ymin - my && Y.hi <= ymax + my))
            return;
        const double t = conic_angle(cg, X, Y);
        if (t > t0 && t < t1) cuts.push_back({t, X.hi, Y.hi});
    };
    DD a, b;
    for (double k = std::max(0.0, std::ceil(xmin)), e = std::min(W, std::floor(xmax)); k <= e; ++k)
        if (cg.column_roots(dd(k), a, b)) add(dd(k), a), add(dd(k), b);
    for (double k = std::max(0.0, std::ceil(ymin)), e = std::min(H, std::floor(ymax)); k <= e; ++k)
        if (cg.row_roots(dd(k), a, b)) add(a, dd(k)), add(b, dd(k));
    std::sort(cuts.begin() + 1, cuts.end(), [](const Cut &p, const Cut &q) { return p.t < q.t; });
    cuts.push_back({t1, x1, y1});
    Conic::Extremes ext;
    bool have_ext = false;
    for (std::size_t k = 0; k + 1 < cuts.size(); ++k) {
        const Cut &p = cuts[k], &q = cuts[k + 1];
        if (!(q.t > p.t)) continue;
        double X, Y;
        at(0.5 * (p.t + q.t), X, Y);
        // Where the rim runs along a side (a tangency), its roots there are
        // good to the square root of the rounding and cut it into sub-arcs
        // that lie within rounding of the side: their cell comes from the
        // rim's point in double-double.
        X = on_side(cg, X, Y, true), Y = on_side(cg, X, Y, false);
        // A rim whose extreme point lies on a side, or within 2^-90 of its
        // size beyond it, touches the side and keeps to one side of it
        // (beyond, it crosses by an arc of some 2^-45 of its size, left
        // out): its sub-arcs there, which the roots' rounding puts on either
        // side, go to the cell on its side. Its extremes in double-double.
        if (near_integer(X) || near_integer(Y)) {
            if (!have_ext) ext = cg.extremes(), have_ext = true;
            const double size = 1.0 + (xmax - xmin) + (ymax - ymin);
            X = keep_side(X, ext.x_left, ext.x_right, size);
            Y = keep_side(Y, ext.y_bottom, ext.y_top, size);
        }
        if (!(X >= 0.0 && X < W && Y >= 0.0 && Y < H)) continue;
        const std::size_t j = static_cast<std::size_t>(X), i = static_cast<std::size_t>(Y);
        emit(f, i, j, p.x, p.y, q.x, q.y, q.x - p.x, q.y - p.y, id, &cg, p.t, q.t, 0.0, out);
    }
}

}  // namespace

void Gradient::prepare(const AffineGrid &g) {
    impl_->frame = Frame(g.u0, g.v0, g.J, g.ny, g.nx, 0);
    impl_->conics.clear();
    const std::size_t P = active_->prims();
    impl_->conics.reserve(P);
    for (std::size_t p = 0; p < P; ++p)
        impl_->conics.emplace_back(active_->curve(static_cast<std::uint32_t>(p)).rim, g.u0, g.v0,
                                   g.J);
}

void Gradient::piece_records(std::size_t p0, std::size_t p1, std::vector<Record> &out) const {
    const Frame &f = impl_->frame;
    if (!f.ok) return;
    const std::vector<Piece> &pieces = active_->pieces();
    for (std::size_t k = p0; k < p1; ++k) {
        const Piece &pc = pieces[k];
        const std::uint32_t id = static_cast<std::uint32_t>(k);
        if (!pc.arc) {
            walk_segment(f, pc, id, out);
        } else if (impl_->conics[pc.prim].valid) {
            walk_arc(f, impl_->conics[pc.prim], active_->curve(pc.prim), pc, id, out);
        }
    }
}

void Gradient::index(const Pixels &px, double typical) {
    impl_->px = px;
    const std::vector<Piece> &pieces = active_->pieces();
    PieceGrid &g = impl_->index;
    const double *b = impl_->box;
    const double w = b[2] - b[0], h = b[3] - b[1];
    // Cells of about two pixels, no more than 2^22 of them; one cell for a
    // box too large to cut.
    double cs = typical > 0.0 ? 4.0 * typical : std::max(w, h) / 64.0;
    cs = std::max({cs, std::sqrt(w * h / 4194304.0), std::max(w, h) / 65536.0});
    g.u0 = b[0], g.v0 = b[1];
    if (cs > 0.0 && std::isfinite(cs) && std::isfinite(w) && std::isfinite(h)) {
        g.inv = 1.0 / cs;
        g.gx = static_cast<std::size_t>(std::clamp(std::ceil(w / cs), 1.0, 65536.0));
        g.gy = static_cast<std::size_t>(std::clamp(std::ceil(h / cs), 1.0, 65536.0));
        // No more cells than four per pixel either: a few pixels far apart
        // need no fine grid.
        const std::size_t most = std::clamp<std::size_t>(4 * px.n, 256, std::size_t{1} << 22);
        while (g.gx * g.gy > most) g.gx = (g.gx + 1) / 2, g.gy = (g.gy + 1) / 2, g.inv /= 2;
    } else {
        g.inv = 0.0, g.gx = g.gy = 1;
    }
    // A piece whose chunk spans more than 64 cells (a rim far larger than
    // the pixels' box), or whose chunks mark more cells than there are (a
    // rim 1e308 long whose rounding margin covers the whole index, 65536
    // times), is near every pixel instead.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> hits;  // (cell, piece)
    g.always.clear();
    std::size_t first_hit = 0;  // the current piece's first
    const auto everywhere = [&](std::uint32_t id) {
        return !g.always.empty() && g.always.back() == id;
    };
    const auto mark = [&](double u0, double v0, double u1, double v1, std::uint32_t id) {
        if (everywhere(id)) return;
        const std::size_t c0 = g.col(u0), c1 = g.col(u1), r0 = g.row(v0), r1 = g.row(v1);
        const std::size_t cells = (c1 - c0 + 1) * (r1 - r0 + 1);
        if (cells > 64 || hits.size() - first_hit + cells > g.gx * g.gy) {
            hits.resize(first_hit);
            return g.always.push_back(id);
        }
        for (std::size_t r = r0; r <= r1; ++r)
            for (std::size_t c = c0; c <= c1; ++c)
                hits.emplace_back(static_cast<std::uint32_t>(r * g.gx + c), id);
    };
    for (std::size_t k = 0; k < pieces.size(); ++k) {
        const Piece &pc = pieces[k];
        const std::uint32_t id = static_cast<std::uint32_t>(k);
        first_hit = hits.size();
        if (!pc.arc) {
            const double du = pc.bu - pc.au, dv = pc.bv - pc.av;
            const double len = std::hypot(du, dv) * (pc.t1 - pc.t0);
            const double n = std::clamp(std::ceil(len / cs), 1.0, 65536.0);
            for (double q = 0; q < n && !everywhere(id); ++q) {
                const double la = pc.t0 + (pc.t1 - pc.t0) * (q / n);
                const double lb = pc.t0 + (pc.t1 - pc.t0) * ((q + 1) / n);
                const double ua = pc.au + la * du, va = pc.av + la * dv;
                const double ub = pc.au + lb * du, vb = pc.av + lb * dv;
                mark(std::min(ua, ub), std::min(va, vb), std::max(ua, ub), std::max(va, vb), id);
            }
        } else {
            const Curve &c = active_->curve(pc.prim);
            const double n = std::clamp(std::ceil((pc.t1 - pc.t0) * c.reach / cs), 1.0, 65536.0);
            const double step = (pc.t1 - pc.t0) / n;
            // An arc of angle step lies within reach (1 - cos(step / 2)) of its chord.
            const double bulge = c.reach * (0.125 * step * step) +
                                 0x1p-40 * (c.reach + std::fabs(c.cu) + std::fabs(c.cv));
            for (double q = 0; q < n && !everywhere(id); ++q) {
                double ua, va, ub, vb;
                c.point(pc.t0 + step * q, ua, va);
                c.point(q + 1 < n ? pc.t0 + step * (q + 1) : pc.t1, ub, vb);
                mark(std::min(ua, ub) - bulge, std::min(va, vb) - bulge, std::max(ua, ub) + bulge,
                     std::max(va, vb) + bulge, id);
            }
        }
    }
    std::sort(hits.begin(), hits.end());
    hits.erase(std::unique(hits.begin(), hits.end()), hits.end());
    g.start.assign(g.gx * g.gy + 1, 0);
    for (const auto &hc : hits) ++g.start[hc.first + 1];
    for (std::size_t c = 0; c + 1 < g.start.size(); ++c) g.start[c + 1] += g.start[c];
    g.ids.resize(hits.size());
    for (std::size_t k = 0; k < hits.size(); ++k) g.ids[k] = hits[k].second;
}

void Gradient::pixel_records(std::size_t k0, std::size_t k1, std::vector<Record> &out) const {
    const Pixels &px = impl_->px;
    const PieceGrid &g = impl_->index;
    const std::vector<Piece> &pieces = active_->pieces();
    thread_local std::vector<std::uint32_t> near;
    for (std::size_t k = k0; k < k1; ++k) {
        const double qu = px.at(0, k), qv = px.at(1, k);
        const double J[4] = {px.at(2, k), px.at(3, k), px.at(4, k), px.at(5, k)};
        const double hu = 0.5 * (std::fabs(J[0]) + std::fabs(J[1]));
        const double hv = 0.5 * (std::fabs(J[2]) + std::fabs(J[3]));
        if (!(std::isfinite(qu) && std::isfinite(qv) && std::isfinite(hu) && std::isfinite(hv)))
            continue;
        const double *b = impl_->box;
        if (qu + hu < b[0] || qu - hu > b[2] || qv + hv < b[1] || qv - hv > b[3]) continue;
        near.assign(g.always.begin(), g.always.end());
        const std::size_t c0 = g.col(qu - hu), c1 = g.col(qu + hu);
        for (std::size_t r = g.row(qv - hv), r1 = g.row(qv + hv); r <= r1; ++r)
            for (std::size_t c = c0; c <= c1; ++c) {
                const std::size_t cell = r * g.gx + c;
                near.insert(near.end(), g.ids.begin() + g.start[cell],
                            g.ids.begin() + g.start[cell + 1]);
            }
        if (near.empty()) continue;
        std::sort(near.begin(), near.end());
        near.erase(std::unique(near.begin(), near.end()), near.end());
        const Frame f(qu, qv, J, 1, 1, static_cast<std::int64_t>(k));
        if (!f.ok) continue;
        for (std::uint32_t id : near) {
            const Piece &pc = pieces[id];
            if (!pc.arc) {
                walk_segment(f, pc, id, out);
            } else {
                const Curve &c = active_->curve(pc.prim);
                const Conic cg(c.rim, qu, qv, J);
                if (cg.valid) walk_arc(f, cg, c, pc, id, out);
            }
        }
    }
}

}  // namespace grad
}  // namespace fenwok
