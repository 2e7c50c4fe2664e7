// The active boundary of a composed shape (active.h).
//
// Map:
//   Item, Overlap, cut, run_along    the items of the boundaries and what splits them
//   edge_edge, line_edge, line_line  segments: exact orientation decides crossing,
//                                    touching and running along (collinear)
//   seg_rim, same_rim, rim_rim       where a segment or a rim crosses a rim, or is it
//   make_curve, line_item            a rim's world form; a half-plane's line cut to the box
//   counts, near, counts_exact,      the ring sets' crossing rule at a point, and exactly at
//     side_exact                     a segment's point (a half-plane's side too)
//   Active::Active                   items, pairs, sub-pieces, their sides and signs

#include "kernels/grad/active.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <new>
#include <vector>

#include "kernels/dd.h"
#include "kernels/disk_call.h"
#include "kernels/orient.h"
#include "kernels/polygon/edges.h"
#include "kernels/shapes/crossings.h"
#include "kernels/shapes/expr.h"
#include "kernels/shapes/members.h"

namespace fenwok {
namespace grad {

namespace {

constexpr double kTwoPi = 6.283185307179586;
constexpr double kQuarter = 1.5707963267948966;
// A rim is split where a segment's root falls this far past its ends, so
// that a vertex on the rim splits it whatever the rounding of the roots of
// its two edges (a spurious split costs nothing).
constexpr double kEndSlack = 0x1p-30;

// A box item is a side of the box: it only cuts the items that cross it,
// so that every sub-piece lies wholly inside the box or wholly outside,
// and those inside meet every item they could cross.
enum ItemKind : std::uint8_t { kRimItem, kLineItem, kEdgeItem, kBoxItem };

// Another item runs along this one for parameters (lo, hi).
struct Overlap {
    std::uint32_t other;
    double lo, hi;
};

struct Item {
    ItemKind kind = kEdgeItem;
    std::uint32_t prim = 0;
    double au = 0.0, av = 0.0, bu = 0.0, bv = 0.0;  // lines and edges: l = 0 and 1
    std::int64_t vi = -1, vj = -1;
    // A half-plane's line: its parameters, and its ends' parameters along
    // (u0, v0) + s (nv, -nu).
    const double *h = nullptr;
    double s0 = 0.0, s1 = 1.0;
    double box[4] = {0.0, 0.0, 0.0, 0.0};
    std::vector<double> cuts;
    std::vector<Overlap> along;
};

void cut(Item &e, double t) {
    if (e.kind == kRimItem) {
        if (std::isfinite(t)) e.cuts.push_back(t);
    } else if (t > 0.0 && t < 1.0) {
        e.cuts.push_back(t);
    }
}

// l of the point's projection on a segment item.
double param_on(const Item &e, double u, double v) {
    const double du = e.bu - e.au, dv = e.bv - e.av;
    return ((u - e.au) * du + (v - e.av) * dv) / (du * du + dv * dv);
}

// Segments on one line: where each runs along the other.
void run_along(Item &e, std::uint32_t ie, Item &f, std::uint32_t jf) {
    if (e.kind == kBoxItem || f.kind == kBoxItem) return;
    const auto one = [](Item &x, const Item &y, std::uint32_t jy) {
        const double la = param_on(x, y.au, y.av), lb = param_on(x, y.bu, y.bv);
        const double lo = std::max(0.0, std::min(la, lb)), hi = std::min(1.0, std::max(la, lb));
        if (!(hi > lo)) return;
        x.along.push_back({jy, lo, hi});
        cut(x, lo);
        cut(x, hi);
    };
    one(e, f, jf);
    one(f, e, ie);
}

void edge_edge(Item &e, std::uint32_t ie, Item &f, std::uint32_t jf) {
    const int oc = orient(e.au, e.av, e.bu, e.bv, f.au, f.av);
    const int od = orient(e.au, e.av, e.bu, e.bv, f.bu, f.bv);
    if (oc == 0 && od == 0) return run_along(e, ie, f, jf);
    if (oc * od > 0) return;
    const int oa = orient(f.au, f.av, f.bu, f.bv, e.au, e.av);
    const int ob = orient(f.au, f.av, f.bu, f.bv, e.bu, e.bv);
    if (oa * ob > 0) return;
    if (oc == 0) cut(e, param_on(e, f.au, f.av));
    if (od == 0) cut(e, param_on(e, f.bu, f.bv));
    if (oa == 0) cut(f, param_on(f, e.au, e.av));
    if (ob == 0) cut(f, param_on(f, e.bu, e.bv));
    if (oc == 0 || od == 0 || oa == 0 || ob == 0) return;
    // e(l) = a + l d = f(m) = c + m g: l = (w x g) / (d x g), m = (w x d) / (d x g), w = c - a.
    const double du = e.bu - e.au, dv = e.bv - e.av, gu = f.bu - f.au, gv = f.bv - f.av;
    const double wu = f.au - e.au, wv = f.av - e.av;
    const double den = du * gv - dv * gu;
    cut(e, (wu * gv - wv * gu) / den);
    cut(f, (wu * dv - wv * du) / den);
}

// A half-plane's line l (its exact predicate h) and a segment f.
void line_edge(Item &l, std::uint32_t il, const double h[4], Item &f, std::uint32_t jf) {
    const int sa = plane_side(h, f.au, f.av), sb = plane_side(h, f.bu, f.bv);
    if (sa == 0 && sb == 0) return run_along(l, il, f, jf);
    if (sa * sb > 0) return;
    if (sa == 0) return cut(l, param_on(l, f.au, f.av));
    if (sb == 0) return cut(l, param_on(l, f.bu, f.bv));
    const double ga = h[2] * (f.au - h[0]) + h[3] * (f.av - h[1]);
    const double gb = h[2] * (f.bu - h[0]) + h[3] * (f.bv - h[1]);
    const double m = ga / (ga - gb);
    cut(f, m);
    cut(l, param_on(l, f.au + m * (f.bu - f.au), f.av + m * (f.bv - f.av)));
}

void line_line(Item &l, std::uint32_t il, const double h[4], Item &k, std::uint32_t jk,
               const double g[4]) {
    const DD p = two_prod(h[2], g[3]), q = two_prod(h[3], g[2]);
    if (p.hi == q.hi && p.lo == q.lo) {  // parallel, exactly
        if (plane_side(h, g[0], g[1]) == 0) run_along(l, il, k, jk);
        return;
    }
    // n_h . w = n_h . p_h, n_g . w = n_g . p_g.
    const double ch = h[2] * h[0] + h[3] * h[1], cg = g[2] * g[0] + g[3] * g[1];
    const double det = h[2] * g[3] - h[3] * g[2];
    const double u = (ch * g[3] - cg * h[3]) / det, v = (h[2] * cg - g[2] * ch) / det;
    cut(l, param_on(l, u, v));
    cut(k, param_on(k, u, v));
}

// A segment item and a rim. In the rim's unit frame the segment is
// e0 + l e1 (e0 = M^-1 (a - c), e1 = M^-1 (b - a)); its point nearest the
// centre is f = e0 - (e0 . e1 / |e1|^2) e1 = -(e0 x e1) R90 e1 / |e1|^2, and
// it meets the unit circle at f +- s e1 with s = sqrt(|e1|^2 - (e0 x
// e1)^2) / |e1|^2 (Lagrange's identity: no cancellation of large squares
// however far a lies, as there would be in (e0 . e1)^2 - |e1|^2 (|e0|^2 -
// 1)). The rim's angles come from those unit-frame points directly.
//
// All of it in double-double, with M^-1 the rim's own (Rim::inv): near a
// tangency the two roots are 2 sqrt(disc) / |e1|^2 apart, so an error of
// 2^-53 in disc, as doubles give (a circle given as an ellipse is one only
// to the rounding of its rotation), splits off an arc of some 2^-26 of the
// rim, whose side the rounding of its point then decides: a derivative off
// by as much. A half-plane's line is taken from its own point and normal, not
// from its ends cut to the box, whose rounding would move a tangent line off
// the rim likewise. e1 is scaled by a power of two near 1 (every term is
// homogeneous in it).
void seg_rim(Item &e, Item &r, const Curve &c) {
    DD pu, pv, gu, gv;
    if (e.kind == kLineItem) {
        pu = two_sum(e.h[0], -c.cu), pv = two_sum(e.h[1], -c.cv);
        gu = dd(e.h[3]), gv = dd(-e.h[2]);
    } else {
        pu = two_sum(e.au, -c.cu), pv = two_sum(e.av, -c.cv);
        gu = two_sum(e.bu, -e.au), gv = two_sum(e.bv, -e.av);
    }
    const DD(&Mi)[2][2] = c.rim.inv;
    const DD x0 = Mi[0][0] * pu + Mi[0][1] * pv, y0 = Mi[1][0] * pu + Mi[1][1] * pv;
    DD x1 = Mi[0][0] * gu + Mi[0][1] * gv, y1 = Mi[1][0] * gu + Mi[1][1] * gv;
    const double big = std::max(std::fabs(x1.hi), std::fabs(y1.hi));
    if (!(big > 0.0) || !std::isfinite(big)) return;
    const int ex = std::ilogb(big);
    x1 = {std::ldexp(x1.hi, -ex), std::ldexp(x1.lo, -ex)};
    y1 = {std::ldexp(y1.hi, -ex), std::ldexp(y1.lo, -ex)};
    const DD a = x1 * x1 + y1 * y1, b = x0 * x1 + y0 * y1, cr = x0 * y1 - y0 * x1;
    const DD disc = a - cr * cr;
    if (!(disc.hi >= 0.0) || !std::isfinite(disc.hi + b.hi)) return;
    const DD s = dd_sqrt(disc) / a, foot = -(b / a);
    const DD fx = cr * y1 / a, fy = -(cr * x1 / a);
    for (double sign : {-1.0, 1.0}) {
        const DD m = foot + (sign > 0.0 ? s : -s);
        // The item's l: m 2^-ex along (pu, pv) + l (gu, gv).
        const DD along = {std::ldexp(m.hi, -ex), std::ldexp(m.lo, -ex)};
        const double l = e.kind == kLineItem ? (along - dd(e.s0)).hi / (e.s1 - e.s0) : along.hi;
        if (!(l > -kEndSlack && l < 1.0 + kEndSlack)) continue;
        cut(e, l);
        const DD px = fx + (sign > 0.0 ? s : -s) * x1, py = fy + (sign > 0.0 ? s : -s) * y1;
        double t = std::atan2(py.hi, px.hi);
        if (t < 0.0) t += kTwoPi;
        cut(r, t < kTwoPi ? t : 0.0);
    }
}

// Two rims that are one set, as far as the sides of their pieces can tell:
// parameters equal, or within 2^-48 of their size (a point on one rim is
// then within rounding of the other, and which side of it the rounded point
// lies on says nothing), circles (a disk, or an ellipse of equal
// semi-axes) at any angle.
bool same_rim(const Primitive &a, const Primitive &b) {
    const auto close = [](double x, double y, double size) {
        return std::fabs(x - y) <= 0x1p-48 * size;
    };
    const auto circle = [](const Primitive &q) { return q.kind == kDisk || q.p[2] == q.p[3]; };
    const double ra = std::max(a.p[2], a.kind == kDisk ? 0.0 : a.p[3]);
    const double size = std::max(std::fabs(a.p[0]) + std::fabs(a.p[1]), 0.0) + ra;
    if (!(close(a.p[0], b.p[0], size) && close(a.p[1], b.p[1], size) && close(a.p[2], b.p[2], ra)))
        return false;
    if (circle(a) && circle(b)) return true;
    if (a.kind != kEllipse || b.kind != kEllipse || !close(a.p[3], b.p[3], ra)) return false;
    return close(a.p[4], b.p[4], 1.0);
}

// Rims in the world frame: the conic of a "pixel" frame of unit Jacobian
// whose corner lies at the origin, P = w (conic.h).
void rim_rim(Item &ra, std::uint32_t ia, const Curve &ca, const Primitive &pa, Item &rb,
             std::uint32_t ib, const Curve &cb, const Primitive &pb) {
    if (same_rim(pa, pb)) {
        ra.along.push_back({ib, 0.0, kTwoPi});
        rb.along.push_back({ia, 0.0, kTwoPi});
        return;
    }
    const double I[4] = {1.0, 0.0, 0.0, 1.0};
    const Conic ka(ca.rim, 0.5, 0.5, I), kb(cb.rim, 0.5, 0.5, I);
    if (!ka.valid || !kb.valid) return;
    const RimAngles x = rim_crossing_angles(ka, kb);
    for (int j = 0; j < x.n; ++j) {
        double u, v;
        ca.point(x.phi[j], u, v);
        cut(ra, ca.angle(u, v));
        cut(rb, cb.angle(u, v));
    }
}

Curve make_curve(const Primitive &q) {
    Curve c;
    c.cu = q.p[0], c.cv = q.p[1];
    if (q.kind == kDisk) {
        const double r = q.p[2];
        c.rim = Rim::disk(q.p[0], q.p[1], r);
        c.M[0] = c.M[3] = r;
        c.Mi[0] = c.Mi[3] = 1.0 / r;
        c.reach = r;
    } else {
        const double a = q.p[2], b = q.p[3];
        DD cs, sn;
        disk_detail::rotation(q.p[4], cs, sn);
        c.rim = Rim::ellipse(q.p[0], q.p[1], a, b, cs, sn);
        const double co = cs.hi, si = sn.hi;
        c.M[0] = a * co, c.M[1] = -b * si, c.M[2] = a * si, c.M[3] = b * co;
        c.Mi[0] = co / a, c.Mi[1] = si / a, c.Mi[2] = -si / b, c.Mi[3] = co / b;
        c.reach = std::max(a, b);
    }
    c.valid = !c.rim.empty && std::isfinite(c.Mi[0] + c.Mi[1] + c.Mi[2] + c.Mi[3]);
    return c;
}

// The line of half-plane h cut to the box, directed so that the half-plane
// lies on its left: d = (nv, -nu).
bool line_item(const double h[4], const double box[4], Item &it) {
    const double du = h[3], dv = -h[2];
    double lo = -INFINITY, hi = INFINITY;
    const auto clip = [&](double d, double p, double a, double b) {
        if (d == 0.0) {
            if (!(p >= a && p <= b)) lo = INFINITY;
            return;
        }
        double s0 = (a - p) / d, s1 = (b - p) / d;
        if (s0 > s1) std::swap(s0, s1);
        lo = std::max(lo, s0), hi = std::min(hi, s1);
    };
    clip(du, h[0], box[0], box[2]);
    clip(dv, h[1], box[1], box[3]);
    if (!(hi > lo) || !std::isfinite(lo) || !std::isfinite(hi)) return false;
    it.au = h[0] + lo * du, it.av = h[1] + lo * dv;
    it.bu = h[0] + hi * du, it.bv = h[1] + hi * dv;
    it.h = h, it.s0 = lo, it.s1 = hi;
    return !(it.au == it.bu && it.av == it.bv);
}

bool boxes_meet(const double a[4], const double b[4]) {
    return a[0] <= b[2] && b[0] <= a[2] && a[1] <= b[3] && b[1] <= a[3];
}

// Whether the lower-first edge e counts for point (u, v) under the ring
// sets' crossing rule (edges.h): ay < v <= by, strictly left of the point.
bool counts(const Item &e, double u, double v) {
    double ax = e.au, ay = e.av, bx = e.bu, by = e.bv;
    if (by < ay || (by == ay && bx < ax)) std::swap(ax, bx), std::swap(ay, by);
    return ay < v && v <= by && orient(ax, ay, bx, by, u, v) < 0;
}

// Whether rounding the point (u, v) by up to tol could change whether edge
// f counts for it: the ray's height near an end of f, or the point near f.
bool near(const Item &f, double u, double v, double tol) {
    if (std::fabs(v - f.av) <= tol || std::fabs(v - f.bv) <= tol) return true;
    return u >= f.box[0] - tol && u <= f.box[2] + tol && v >= f.box[1] - tol && v <= f.box[3] + tol;
}

// Exact signs at the point m = a + l (b - a) of a segment item (l a double,
// m rarely a double itself): the same rules as counts() and plane_side(),
// for the items that pass within rounding of m's nearest double, whose
// verdict the rounding could change. Expansions (orient.h's grow) of the
// terms' exact products.
struct Expansion {
    double e[64];
    std::size_t n = 0;
    void add(double x) { n = grow(e, n, x); }
    void add(DD x) { add(x.lo), add(x.hi); }
    // x y, x and y exact pairs; times l when given.
    void product(DD x, DD y, double l = 1.0) {
        for (double p : {x.hi, x.lo})
            for (double q : {y.hi, y.lo}) {
                const DD t = two_prod(p, q);
                if (l == 1.0) {
                    add(t);
                } else {
                    add(two_prod(t.lo, l));
                    add(two_prod(t.hi, l));
                }
            }
    }
    int sign() const { return n == 0 ? 0 : (e[n - 1] > 0.0 ? 1 : -1); }
};

// Scales exact pairs by one power of two that brings the largest near
// 2^250, so that the products of two such groups neither underflow nor
// overflow (the signs are unchanged).
void scale(DD *v, std::size_t n) {
    double big = 0.0;
    for (std::size_t k = 0; k < n; ++k) big = std::max(big, std::fabs(v[k].hi));
    if (!(big > 0.0) || !std::isfinite(big)) return;
    const int shift = 250 - std::ilogb(big);
    for (std::size_t k = 0; k < n; ++k)
        v[k].hi = std::ldexp(v[k].hi, shift), v[k].lo = std::ldexp(v[k].lo, shift);
}

bool counts_exact(const Item &f, const Item &e, double l) {
    double ax = f.au, ay = f.av, bx = f.bu, by = f.bv;
    if (by < ay || (by == ay && bx < ax)) std::swap(ax, bx), std::swap(ay, by);
    // ay < m_y <= by: the sign of (e.a_v - y) + l d_v.
    const auto above = [&](double y) {
        DD t[2] = {two_sum(e.av, -y), two_sum(e.bv, -e.av)};
        scale(t, 2);
        Expansion x;
        x.add(t[0]);
        x.product(t[1], dd(1.0), l);
        return x.sign();
    };
    if (!(above(ay) > 0 && above(by) <= 0)) return false;
    // orient(a, b, m) = (b - a) x (m - a) < 0, with m - a = (e.a - a) + l d.
    DD g[2] = {two_sum(bx, -ax), two_sum(by, -ay)};
    DD w[4] = {two_sum(e.au, -ax), two_sum(e.av, -ay), two_sum(e.bu, -e.au), two_sum(e.bv, -e.av)};
    scale(g, 2);
    scale(w, 4);
    Expansion x;
    x.product(g[0], w[1]);
    x.product(-g[1], w[0]);
    x.product(g[0], w[3], l);
    x.product(-g[1], w[2], l);
    return x.sign() < 0;
}

int side_exact(const double h[4], const Item &e, double l) {
    DD n[2] = {dd(h[2]), dd(h[3])};
    DD w[4] = {two_sum(e.au, -h[0]), two_sum(e.av, -h[1]), two_sum(e.bu, -e.au),
               two_sum(e.bv, -e.av)};
    scale(n, 2);
    scale(w, 4);
    Expansion x;
    x.product(n[0], w[0]);
    x.product(n[1], w[1]);
    x.product(n[0], w[2], l);
    x.product(n[1], w[3], l);
    return x.sign();
}

}  // namespace

double Curve::angle(double u, double v) const {
    const double du = u - cu, dv = v - cv;
    double t = std::atan2(Mi[2] * du + Mi[3] * dv, Mi[0] * du + Mi[1] * dv);
    if (t < 0.0) t += kTwoPi;
    return t < kTwoPi ? t : 0.0;
}

Active::Active(const Shape &shape, const double box[4]) {
    const std::size_t P = shape.count;
    const shapes::Members members(shape);
    const Expr expr(reinterpret_cast<const std::int32_t *>(shape.op), shape.negated,
                    reinterpret_cast<const std::int32_t *>(shape.parent),
                    reinterpret_cast<const std::int32_t *>(shape.leaf), shape.nodes, P);
    curves_.resize(P);

    // The items, and each primitive's box for the membership shortcut.
    // Ring edges outside the box are no items, but the leftward ray from a
    // point in the box may pass within rounding of their ends: those left of
    // the box and near its heights are kept for the exact rule below.
    std::vector<Item> items, far;
    std::vector<std::size_t> far_first(P + 1, 0);
    const double span = box[3] - box[1];
    std::vector<std::array<double, 4>> pbox(P, {-INFINITY, -INFINITY, INFINITY, INFINITY});
    for (std::size_t p = 0; p < P; ++p) {
        const Primitive &q = shape.prims[p];
        Item it;
        it.prim = static_cast<std::uint32_t>(p);
        switch (q.kind) {
        case kDisk:
        case kEllipse: {
            const Curve c = curves_[p] = make_curve(q);
            if (!c.valid) {
                pbox[p] = {INFINITY, INFINITY, -INFINITY, -INFINITY};
                break;
            }
            // |w - c|_inf <= hypot of M's rows; a little wider for the rounding.
            const double hu = std::hypot(c.M[0], c.M[1]) * (1 + 0x1p-40) + 0x1p-1000;
            const double hv = std::hypot(c.M[2], c.M[3]) * (1 + 0x1p-40) + 0x1p-1000;
            const double m = 0x1p-50 * (std::fabs(c.cu) + std::fabs(c.cv));
            pbox[p] = {c.cu - hu - m, c.cv - hv - m, c.cu + hu + m, c.cv + hv + m};
            it.kind = kRimItem;
            std::copy(pbox[p].begin(), pbox[p].end(), it.box);
            if (boxes_meet(it.box, box)) items.push_back(std::move(it));
            break;
        }
        case kHalfPlane:
            it.kind = kLineItem;
            if (line_item(q.p, box, it)) {
                it.box[0] = std::min(it.au, it.bu), it.box[1] = std::min(it.av, it.bv);
                it.box[2] = std::max(it.au, it.bu), it.box[3] = std::max(it.av, it.bv);
                items.push_back(std::move(it));
            }
            break;
        case kRingSet: {
            const Rings &g = q.rings;
            double b[4] = {INFINITY, INFINITY, -INFINITY, -INFINITY};
            for (std::size_t r = 0; r < g.count; ++r) {
                if (!polygon::encloses(g, r)) continue;
                const std::size_t s = g.start[r], e = g.start[r + 1];
                for (std::size_t k = s; k < e; ++k) {
                    const std::size_t l = k + 1 == e ? s : k + 1;
                    Item ed;
                    ed.kind = kEdgeItem;
                    ed.prim = it.prim;
                    ed.au = g.x[k], ed.av = g.y[k], ed.bu = g.x[l], ed.bv = g.y[l];
                    b[0] = std::min(b[0], ed.au), b[1] = std::min(b[1], ed.av);
                    b[2] = std::max(b[2], ed.au), b[3] = std::max(b[3], ed.av);
                    if (ed.au == ed.bu && ed.av == ed.bv) continue;
                    ed.vi = static_cast<std::int64_t>(k), ed.vj = static_cast<std::int64_t>(l);
                    ed.box[0] = std::min(ed.au, ed.bu), ed.box[1] = std::min(ed.av, ed.bv);
                    ed.box[2] = std::max(ed.au, ed.bu), ed.box[3] = std::max(ed.av, ed.bv);
                    if (boxes_meet(ed.box, box)) {
                        items.push_back(std::move(ed));
                    } else if (ed.box[0] <= box[2] && ed.box[1] <= box[3] + span &&
                               ed.box[3] >= box[1] - span) {
                        far.push_back(std::move(ed));
                    }
                }
            }
            pbox[p] = {b[0], b[1], b[2], b[3]};
            break;
        }
        }
        far_first[p + 1] = far.size();
    }
    // Each primitive's items, for the exact membership (ring sets' edges are one run).
    std::vector<std::size_t> first(P + 1, 0);
    for (const Item &it : items) ++first[it.prim + 1];
    for (std::size_t p = 0; p < P; ++p) first[p + 1] += first[p];
    const std::uint32_t P32 = static_cast<std::uint32_t>(P);
    const double corner[5][2] = {
        {box[0], box[1]}, {box[2], box[1]}, {box[2], box[3]}, {box[0], box[3]}, {box[0], box[1]}};
    for (int k = 0; k < 4; ++k) {
        Item side;
        side.kind = kBoxItem;
        side.prim = P32;
        side.au = corner[k][0], side.av = corner[k][1];
        side.bu = corner[k + 1][0], side.bv = corner[k + 1][1];
        side.box[0] = std::min(side.au, side.bu), side.box[1] = std::min(side.av, side.bv);
        side.box[2] = std::max(side.au, side.bu), side.box[3] = std::max(side.av, side.bv);
        if (!(side.au == side.bu && side.av == side.bv)) items.push_back(std::move(side));
    }
    if (items.size() >= 0xFFFFFFFFu) throw std::bad_alloc();

    // Pairs whose boxes meet, by a sweep along u.
    const std::size_t n = items.size();
    std::vector<std::uint32_t> order(n);
    for (std::size_t k = 0; k < n; ++k) order[k] = static_cast<std::uint32_t>(k);
    std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
        return items[a].box[0] < items[b].box[0] || (items[a].box[0] == items[b].box[0] && a < b);
    });
    for (std::size_t x = 0; x < n; ++x) {
        const std::uint32_t i = order[x];
        for (std::size_t y = x + 1; y < n && items[order[y]].box[0] <= items[i].box[2]; ++y) {
            std::uint32_t a = i, b = order[y];
            if (!boxes_meet(items[a].box, items[b].box)) continue;
            if (a > b) std::swap(a, b);
            Item &e = items[a], &f = items[b];
            if (e.prim == f.prim && e.kind != kEdgeItem) continue;
            if (e.kind == kBoxItem || f.kind == kBoxItem) {
                Item &side = e.kind == kBoxItem ? e : f, &other = e.kind == kBoxItem ? f : e;
                const std::uint32_t is = e.kind == kBoxItem ? a : b,
                                    io = e.kind == kBoxItem ? b : a;
                if (other.kind == kRimItem) {
                    seg_rim(side, other, curves_[other.prim]);
                } else if (other.kind == kEdgeItem) {
                    edge_edge(other, io, side, is);
                }
                continue;
            }
            const Primitive &pe = shape.prims[e.prim], &pf = shape.prims[f.prim];
            if (e.kind == kRimItem && f.kind == kRimItem) {
                rim_rim(e, a, curves_[e.prim], pe, f, b, curves_[f.prim], pf);
            } else if (e.kind == kRimItem) {
                seg_rim(f, e, curves_[e.prim]);
            } else if (f.kind == kRimItem) {
                seg_rim(e, f, curves_[f.prim]);
            } else if (e.kind == kLineItem && f.kind == kLineItem) {
                line_line(e, a, pe.p, f, b, pf.p);
            } else if (e.kind == kLineItem) {
                line_edge(e, a, pe.p, f, b);
            } else if (f.kind == kLineItem) {
                line_edge(f, b, pf.p, e, a);
            } else {
                edge_edge(e, a, f, b);
            }
        }
    }

    // Sub-pieces and their signs.
    std::vector<std::uint8_t> member(P, 0);
    std::vector<std::uint32_t> C;                       // items along the sub-piece, itself first
    std::vector<std::uint32_t> cprims;                  // their primitives, once each
    std::vector<std::uint8_t> left(P, 0), right(P, 0);  // those primitives' sides
    std::vector<double> at;
    for (std::size_t ie = 0; ie < n; ++ie) {
        const Item &e = items[ie];
        if (e.kind == kBoxItem) continue;
        at = e.cuts;
        if (e.kind == kRimItem) {
            at.insert(at.end(), {0.0, kQuarter, 2 * kQuarter, 3 * kQuarter, kTwoPi});
        } else {
            at.insert(at.end(), {0.0, 1.0});
        }
        std::sort(at.begin(), at.end());
        at.erase(std::unique(at.begin(), at.end()), at.end());
        const Curve &cv = curves_[e.prim];
        for (std::size_t s = 0; s + 1 < at.size(); ++s) {
            const double s0 = at[s], s1 = at[s + 1];
            if (!(s1 > s0)) continue;
            const double mid = 0.5 * (s0 + s1);
            double mu, mv, du, dv;  // the midpoint, and the direction there
            if (e.kind == kRimItem) {
                cv.point(mid, mu, mv);
                const double c = std::cos(mid), sn = std::sin(mid);
                du = -cv.M[0] * sn + cv.M[1] * c, dv = -cv.M[2] * sn + cv.M[3] * c;
            } else {
                du = e.bu - e.au, dv = e.bv - e.av;
                mu = e.au + mid * du, mv = e.av + mid * dv;
                if (e.av == e.bv) mv = e.av;  // exactly on a horizontal edge
                if (e.au == e.bu) mu = e.au;
            }
            // An arc that touches a side of the box (a rim tangent to it) has
            // its midpoint there, within the rounding of the rim's point
            // (2^-40 of its size and offset, widely): still inside. One just
            // outside taken in is harmless: no pixel lies there.
            const double edge = e.kind == kRimItem
                                    ? 0x1p-40 * (cv.reach + std::fabs(cv.cu) + std::fabs(cv.cv))
                                    : 0.0;
            if (!(mu >= box[0] - edge && mu <= box[2] + edge && mv >= box[1] - edge &&
                  mv <= box[3] + edge))
                continue;
            C.assign(1, static_cast<std::uint32_t>(ie));
            for (const Overlap &o : e.along)
                if (o.lo < mid && mid < o.hi) C.push_back(o.other);

            // A primitive's membership at the sub-piece's point, its items
            // along the sub-piece left out: on a segment item the point is
            // a + mid (b - a) exactly, and what passes within rounding of
            // its nearest double is decided there exactly.
            const bool exact = e.kind != kRimItem;
            const double tol =
                0x1p-50 * (std::fabs(e.au) + std::fabs(e.av) + std::fabs(du) + std::fabs(dv)) +
                0x1p-1000;
            const auto member_at = [&](std::uint32_t p) -> bool {
                const Primitive &q = shape.prims[p];
                if (q.kind == kHalfPlane)
                    return (exact ? side_exact(q.p, e, mid) : plane_side(q.p, mu, mv)) > 0;
                const auto &bx = pbox[p];
                if (!(mu >= bx[0] - tol && mu <= bx[2] + tol && mv >= bx[1] - tol &&
                      mv <= bx[3] + tol))
                    return false;
                bool odd = members.member(p, mu, mv);
                if (q.kind != kRingSet) return odd;
                for (std::size_t f = first[p]; f < first[p + 1]; ++f) {
                    const Item &g = items[f];
                    if (std::find(C.begin(), C.end(), f) != C.end()) {
                        if (counts(g, mu, mv)) odd = !odd;
                    } else if (exact && near(g, mu, mv, tol) &&
                               counts(g, mu, mv) != counts_exact(g, e, mid)) {
                        odd = !odd;
                    }
                }
                for (std::size_t f = far_first[p]; exact && f < far_first[p + 1]; ++f)
                    if (near(far[f], mu, mv, tol) &&
                        counts(far[f], mu, mv) != counts_exact(far[f], e, mid))
                        odd = !odd;
                return odd;
            };

            // Sides of the primitives whose boundaries run along the sub-piece.
            cprims.clear();
            for (std::uint32_t c : C) {
                const std::uint32_t p = items[c].prim;
                if (std::find(cprims.begin(), cprims.end(), p) == cprims.end()) cprims.push_back(p);
            }
            int own_edges = 0;  // the sub-piece's own primitive's items along it
            for (std::uint32_t p : cprims) {
                const Primitive &q = shape.prims[p];
                if (q.kind == kDisk || q.kind == kEllipse) {
                    left[p] = 1, right[p] = 0;
                } else if (q.kind == kHalfPlane) {
                    const bool l = q.p[2] * -dv + q.p[3] * du > 0.0;
                    left[p] = l, right[p] = !l;
                } else {
                    // Parity of the set's other edges at the point, then its
                    // edges along the sub-piece: a leftward ray from a point
                    // beside the line crosses them when that point lies right
                    // of them (dv < 0 for the left side).
                    int count = 0;
                    for (std::uint32_t c : C) count += items[c].prim == p;
                    const bool odd = member_at(p);
                    const bool flip = count & 1;
                    if (dv != 0.0) {
                        left[p] = odd ^ (flip && dv < 0.0);
                        right[p] = odd ^ (flip && dv > 0.0);
                    } else {  // horizontal: the point counts as below the line
                        const bool above = odd ^ flip;
                        left[p] = du > 0.0 ? above : odd;
                        right[p] = du > 0.0 ? odd : above;
                    }
                    if (p == e.prim) own_edges = count;
                }
            }
            // Every other primitive at the point.
            for (std::size_t p = 0; p < P; ++p)
                member[p] = member_at(static_cast<std::uint32_t>(p));
            const auto eval = [&](const std::vector<std::uint8_t> &side, int k, int kval) {
                for (std::uint32_t p : cprims) member[p] = side[p];
                if (k >= 0) member[static_cast<std::size_t>(k)] = static_cast<std::uint8_t>(kval);
                return expr.evaluate(member.data());
            };
            std::int8_t sb = 0, sa = 0;
            if (*std::min_element(C.begin(), C.end()) == ie) {
                const bool L = eval(left, -1, 0), R = eval(right, -1, 0);
                if (L != R) sb = L ? 1 : -1;
            }
            const std::uint32_t k = e.prim;
            const bool kl = left[k], kr = right[k];
            if (kl != kr && !(e.kind == kEdgeItem && own_edges > 1)) {
                // The others as they are just outside k.
                const std::vector<std::uint8_t> &out = kl ? right : left;
                const bool in = eval(out, static_cast<int>(k), 1),
                           off = eval(out, static_cast<int>(k), 0);
                if (in != off) sa = (in == kl) ? 1 : -1;
            }
            if (sa == 0 && sb == 0) continue;
            Piece pc;
            pc.prim = k;
            pc.arc = e.kind == kRimItem;
            pc.sa = sa, pc.sb = sb;
            pc.t0 = s0, pc.t1 = s1;
            pc.au = e.au, pc.av = e.av, pc.bu = e.bu, pc.bv = e.bv;
            pc.vi = e.vi, pc.vj = e.vj;
            pieces_.push_back(pc);
        }
    }
}

}  // namespace grad
}  // namespace fenwok
