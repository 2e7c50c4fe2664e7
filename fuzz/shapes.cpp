// Coverage-guided fuzzing of exact composed-shape coverage (polygon.h's
// Shape, PolygonAffine and ShapeDistorted; src/kernels/shapes/).
//
// Map:
//   check_range, Out, garbage                the results' range, guards, scratch
//   coord, size, Grid, Tree, Input           the input; Tree also evaluates
//   merge_equal, decode, Free, decode_free   primitives merged as the package does; pixels
//   affine, affine_banded, distorted         the two paths, checked as they run
//   package_hint                             the index's hint as the package makes it
//   zero_det, in_range, Exact, member,       exact zero area; where exactness is promised;
//     value_at                                 memberships, exact where the arithmetic is
//   bounded, holding_grid                    the area check's shape and grid
//   rim_map ... round_corner, far_vertices   known faults, stepped around until fixed; limits
//   circles_as_disks                         a circle given as an ellipse, as the disk it is
//   jac_max, calm_sizes, calm_centres        where the comparisons hold
//   check_area, LLVMFuzzerTestOneInput       the checks
//
// Input (decode.h's reals): the grid (ny and nx 1 to 12, origin, Jacobian),
// 1 to 6 primitives (a kind byte, then a disk's centre and radius, an
// ellipse's centre, semi-axes and angle, a half-plane's point and normal,
// or a ring set of 3 to 8 vertices in one ring or two), two expression
// trees A and B over them (a byte a node: op, negation, primitive or
// operand count; depth <= 4, at most 32 nodes), then up to 7 pixels of
// their own: on the grid's centres, anywhere, of zero area (columns or rows
// of the Jacobian proportional by 0 or a power of two), or with a
// non-finite value. Parameters are kept where the kernels promise
// exactness: non-finite values become 0, magnitudes above 2^30 are brought
// below it by a power of two, a radius or semi-axis below 2^-30 of the
// pixel is 0, a normal (0, 0) is (1, 0); primitives equal bit for bit are
// one, as the package makes them.
//
// Invariants, each its own message:
//   - every fraction of both paths lies in [0, 1] and is not NaN, and
//     nothing before or after out is written; scratch memory starts as
//     garbage;
//   - the affine grid's rows give the same bits at once and row by row;
//   - the per-pixel path gives the same bits with out equal to u;
//   - a pixel of zero area gets 0 or 1, the same from every index, and its
//     centre's membership where plain arithmetic decides that with a margin
//     (value_at); so does an affine grid of zero area; a non-finite pixel
//     gets 0;
//   - where the comparisons are meaningful (calm_sizes, calm_centres): the
//     per-pixel path on the grid's centres (indexed as the package indexes
//     them; and on every fourth, with no hint and with a box about one
//     pixel) agrees with the affine grid; cover(A) + cover(~A) = 1 and cover(A | B) + cover(A & B)
//     = cover(A) + cover(B) on the grid; and for a bounded shape, the
//     fractions of a grid that holds every bounded primitive add up to the
//     area that one pixel over that grid gives.
//
// The tolerance. Both paths are exact up to rounding: a pixel crossed by k
// boundary pieces, with L pieces in the cells left of it back to one that
// none enters, is within (20k + 4L) 2^-53 of its exact fraction for
// segments (affine.cpp), and an arc adds its lens, rounded to a few 2^-53
// of itself. The decoding caps k: a ring set's 8 edges give at most one
// piece each in a convex pixel, a rim at most two per quarter, a half-plane
// one, so k <= 48 and L <= 12 k; the bound is below 3500 * 2^-53 = 4e-13.
// kTol = 1e-9 leaves room for the arcs and the crossings' splits without
// letting a wrong piece (an error of the order of its area) pass. The sum
// over n pixels and the one pixel of S x S grid pixels are each within
// that: |sum - area| <= kTol (n + S^2), in grid pixels.
//
// Calm inputs: the pixel no thinner than 2^-20 of its size (m^2 / |det J|
// <= 2^20), every radius and semi-axis within 2^40 of the pixel's size,
// every value 0 or at least 2^-400 in magnitude, and the grid's centres,
// rounded to doubles for the per-pixel path, moved by less than kTol / 100
// of a pixel: a centre u0 + dudx x + dudy y of terms summing to s in
// magnitude is off by 3 s 2^-53, which J^-1 (row sums <= 2 m / |det J|)
// carries into the pixel frame, where moving the unit square by (dx, dy)
// changes a fraction by at most 2 (|dx| + |dy|).
//
// Known faults. The harness found faults in the kernels that are reported
// and not yet fixed; each is described where the harness steps around it
// narrowly, and each such place goes once its fault is fixed.
// flat_rim and far_vertices leave out limits of the arithmetic, not faults.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "decode.h"
#include "kernels/polygon/edges.h"
#include "kernels/polygon/polygon.h"

namespace {

using namespace fenwok;

constexpr double kTol = 1e-9;
constexpr std::size_t kMaxNodes = 32;
constexpr int kMaxDepth = 4;
constexpr int kOr = 1, kAnd = 2;  // Shape's ops: 0 a leaf, 1 a union, 2 an intersection, 3 a parity

void check_range(const std::vector<double> &v, const char *what) {
    for (double f : v)
        if (!(f >= 0.0 && f <= 1.0)) fuzz::fail(what);
}

// out with guards before and after it.
struct Out {
    std::vector<double> buf;
    explicit Out(std::size_t n) : buf(n + 2 * fuzz::G, fuzz::kGuard) {}
    double *data() { return buf.data() + fuzz::G; }
    std::vector<double> checked(const char *what) const {
        for (std::size_t g = 0; g < fuzz::G; ++g)
            if (!fuzz::same_bits(buf[g], fuzz::kGuard) ||
                !fuzz::same_bits(buf[buf.size() - 1 - g], fuzz::kGuard))
                fuzz::fail(what);
        return std::vector<double>(buf.begin() + fuzz::G, buf.end() - fuzz::G);
    }
};

// Scratch memory full of NaN bits: nothing may rely on what it held.
std::vector<unsigned char> garbage(std::size_t bytes) {
    return std::vector<unsigned char>(bytes, 0xFF);
}

// A coordinate: finite, of magnitude at most 2^30.
double coord(fuzz::Bytes &b) {
    double x = b.real();
    if (!std::isfinite(x)) return 0.0;
    if (std::fabs(x) > 0x1p30) x = std::ldexp(x, 29 - std::ilogb(x));
    return x;
}

// A radius or semi-axis: a coordinate's magnitude, 0 below 2^-30 of the pixel.
double size(fuzz::Bytes &b, double pixel) {
    const double x = std::fabs(coord(b));
    return x < 0x1p-30 * pixel ? 0.0 : x;
}

struct Grid {
    std::size_t ny = 1, nx = 1;
    double u0 = 0.0, v0 = 0.0, J[4] = {0.0, 0.0, 0.0, 0.0};
    std::size_t n() const { return ny * nx; }
    std::vector<std::vector<double>> pixels() const { return fuzz::grid_pixels(ny, nx, u0, v0, J); }
};

// The expression's nodes in preorder (a node's operands follow it, so
// parent[k] < k), node 0 the root.
struct Tree {
    std::vector<int> op, parent, leaf;
    std::vector<unsigned char> neg;
    std::size_t size() const { return op.size(); }

    void decode(fuzz::Bytes &b, std::size_t prims, int up, int depth) {
        const std::uint8_t c = b.byte();
        const int k = static_cast<int>(size());
        const int o = depth == kMaxDepth || size() + 1 >= kMaxNodes ? 0 : c & 3;
        op.push_back(o);
        parent.push_back(up);
        leaf.push_back(o == 0 ? static_cast<int>((c >> 3) % prims) : 0);
        neg.push_back((c >> 2) & 1);
        if (o == 0) return;
        for (int n = 1 + (c >> 3) % 3; n > 0; --n) decode(b, prims, k, depth + 1);
    }
    // t's nodes as operands of node `up`.
    void append(const Tree &t, int up) {
        const int base = static_cast<int>(size());
        for (std::size_t k = 0; k < t.size(); ++k) {
            op.push_back(t.op[k]);
            parent.push_back(k == 0 ? up : t.parent[k] + base);
            leaf.push_back(t.leaf[k]);
            neg.push_back(t.neg[k]);
        }
    }
    static Tree join(int o, const Tree &a, const Tree &b) {
        Tree t;
        t.op = {o}, t.parent = {-1}, t.leaf = {0}, t.neg = {0};
        t.append(a, 0);
        t.append(b, 0);
        return t;
    }
    Tree complement() const {
        Tree t = *this;
        t.neg[0] ^= 1u;
        return t;
    }
    // The value for the primitives' memberships, operands before operators.
    bool evaluate(const std::vector<unsigned char> &member) const {
        std::vector<int> count(size(), 0), operands(size(), 0);
        std::vector<unsigned char> value(size(), 0);
        for (std::size_t k = 1; k < size(); ++k) ++operands[static_cast<std::size_t>(parent[k])];
        for (std::size_t k = size(); k-- > 0;) {
            bool v = op[k] == 0   ? member[static_cast<std::size_t>(leaf[k])] != 0
                     : op[k] == 1 ? count[k] > 0
                     : op[k] == 2 ? count[k] == operands[k]
                                  : (count[k] & 1) != 0;
            value[k] = static_cast<unsigned char>(v ^ (neg[k] != 0));
            if (k > 0) count[static_cast<std::size_t>(parent[k])] += value[k];
        }
        return value[0] != 0;
    }
};

struct Input {
    Grid grid;
    std::vector<Primitive> prims;
    // Each ring set's vertices and ring starts (sized before Rings point into them).
    std::vector<std::vector<double>> rx, ry;
    std::vector<std::vector<std::size_t>> rstart;
    Tree a, b;

    Shape shape(const Tree &t) const {
        return {prims.data(),  prims.size(), t.op.data(), t.parent.data(),
                t.leaf.data(), t.neg.data(), t.size()};
    }
};

// Primitives equal bit for bit become one, as the package's program()
// makes them (so that A | A and A - A are exact); the kernels take every
// primitive's boundary however many leaves name it.
void merge_equal(Input &in) {
    const auto same = [&](std::size_t p, std::size_t q) {
        const Primitive &a = in.prims[p], &b = in.prims[q];
        const auto bits = [](const std::vector<double> &x, const std::vector<double> &y) {
            return x.size() == y.size() &&
                   (x.empty() || std::memcmp(x.data(), y.data(), x.size() * sizeof(double)) == 0);
        };
        return a.kind == b.kind && std::memcmp(a.p, b.p, sizeof a.p) == 0 &&
               bits(in.rx[p], in.rx[q]) && bits(in.ry[p], in.ry[q]) && in.rstart[p] == in.rstart[q];
    };
    std::vector<int> to(in.prims.size());
    std::vector<std::size_t> kept;
    for (std::size_t p = 0; p < in.prims.size(); ++p) {
        std::size_t k = 0;
        while (k < kept.size() && !same(kept[k], p)) ++k;
        if (k == kept.size()) kept.push_back(p);
        to[p] = static_cast<int>(k);
    }
    for (std::size_t k = 0; k < kept.size(); ++k) {
        in.prims[k] = in.prims[kept[k]];
        in.rx[k].swap(in.rx[kept[k]]), in.ry[k].swap(in.ry[kept[k]]);
        in.rstart[k].swap(in.rstart[kept[k]]);
        if (in.prims[k].kind == kRingSet)
            in.prims[k].rings = {in.rx[k].data(), in.ry[k].data(), in.rstart[k].data(),
                                 in.rstart[k].size() - 1};
    }
    in.prims.resize(kept.size()), in.rx.resize(kept.size()), in.ry.resize(kept.size());
    in.rstart.resize(kept.size());
    for (Tree *t : {&in.a, &in.b})
        for (std::size_t k = 0; k < t->size(); ++k)
            if (t->op[k] == 0) t->leaf[k] = to[static_cast<std::size_t>(t->leaf[k])];
}

double pixel_size(const Grid &g) {
    const double det = std::fabs(g.J[0] * g.J[3] - g.J[1] * g.J[2]);
    return std::isfinite(det) && det > 0.0 ? std::sqrt(det) : 1.0;
}

void decode(fuzz::Bytes &b, Input &in) {
    Grid &g = in.grid;
    g.ny = 1 + b.count(11);
    g.nx = 1 + b.count(11);
    g.u0 = coord(b), g.v0 = coord(b);
    for (double &j : g.J) j = coord(b);
    const double pixel = pixel_size(g);
    const std::size_t count = 1 + b.count(5);
    in.prims.resize(count);
    in.rx.resize(count), in.ry.resize(count), in.rstart.resize(count);
    for (std::size_t p = 0; p < count; ++p) {
        Primitive &q = in.prims[p];
        q.kind = static_cast<PrimitiveKind>(b.byte() % 4);
        switch (q.kind) {
        case kDisk:
            q.p[0] = coord(b), q.p[1] = coord(b), q.p[2] = size(b, pixel);
            break;
        case kEllipse:
            q.p[0] = coord(b), q.p[1] = coord(b);
            q.p[2] = size(b, pixel), q.p[3] = size(b, pixel), q.p[4] = coord(b);
            break;
        case kHalfPlane:
            for (int k = 0; k < 4; ++k) q.p[k] = coord(b);
            if (q.p[2] == 0.0 && q.p[3] == 0.0) q.p[2] = 1.0;
            break;
        case kRingSet: {
            const std::size_t n = 3 + b.count(5);
            const bool two = n >= 6 && (b.byte() & 1);
            for (std::size_t k = 0; k < n; ++k) {
                in.rx[p].push_back(coord(b));
                in.ry[p].push_back(coord(b));
            }
            in.rstart[p] =
                two ? std::vector<std::size_t>{0, n / 2, n} : std::vector<std::size_t>{0, n};
            q.rings = {in.rx[p].data(), in.ry[p].data(), in.rstart[p].data(),
                       in.rstart[p].size() - 1};
            break;
        }
        }
    }
    in.a.decode(b, count, -1, 0);
    in.b.decode(b, count, -1, 0);
    merge_equal(in);
}

// Pixels of their own: on the grid's centres, anywhere, of zero area or not finite.
struct Free {
    std::vector<std::vector<double>> px{6};
    std::vector<int> kind;  // 0 a grid centre (its index in `at`), 1 any, 2 zero area, 3 non-finite
    std::vector<std::size_t> at;
};

Free decode_free(fuzz::Bytes &b, const std::vector<std::vector<double>> &grid) {
    Free fr;
    for (std::size_t n = b.count(7); n > 0; --n) {
        const int kind = b.byte() % 4;
        double p[6] = {0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
        std::size_t at = 0;
        if (kind == 0) {
            at = b.byte() % grid[0].size();
            for (int q = 0; q < 6; ++q) p[q] = grid[q][at];
        } else if (kind == 2) {
            // Columns (a, c) and k (a, c), or rows (a, c) and k (a, c), with
            // k 0 or +-2^e: a d - b c is 0 exactly.
            p[0] = b.real(), p[1] = b.real();
            const double a = coord(b), c = coord(b);
            const std::uint8_t e = b.byte();
            const int ek = (e >> 1) % 6;
            const double k = ek == 5 ? 0.0 : std::ldexp((e & 1) ? -1.0 : 1.0, ek - 2);
            const bool rows = (e >> 4) & 1;
            p[2] = a, p[3] = rows ? c : k * a, p[4] = rows ? k * a : c, p[5] = k * c;
        } else {
            for (double &q : p) q = b.real();
            if (kind == 3) {
                const std::uint8_t w = b.byte();
                const double bad[3] = {NAN, INFINITY, -INFINITY};
                p[w % 6] = bad[(w / 6) % 3];
            }
        }
        for (int q = 0; q < 6; ++q) fr.px[q].push_back(p[q]);
        fr.kind.push_back(kind);
        fr.at.push_back(at);
    }
    return fr;
}

std::vector<double> affine(const Shape &s, const Grid &g) {
    const PolygonAffine a(s, g.u0, g.v0, g.J[0], g.J[1], g.J[2], g.J[3], g.ny, g.nx);
    Out out(g.n());
    std::vector<unsigned char> scratch = garbage(a.scratch_bytes());
    a.rows(0, g.ny, out.data(), scratch.data());
    const std::vector<double> f = out.checked("affine rows wrote outside out");
    check_range(f, "affine fraction outside [0, 1] or NaN");
    return f;
}

// The affine grid at once, then row by row on the same scratch.
std::vector<double> affine_banded(const Shape &s, const Grid &g) {
    const PolygonAffine a(s, g.u0, g.v0, g.J[0], g.J[1], g.J[2], g.J[3], g.ny, g.nx);
    Out whole(g.n()), rows(g.n());
    std::vector<unsigned char> scratch = garbage(a.scratch_bytes());
    a.rows(0, g.ny, whole.data(), scratch.data());
    for (std::size_t i = 0; i < g.ny; ++i) a.rows(i, i + 1, rows.data() + i * g.nx, scratch.data());
    const std::vector<double> f = whole.checked("affine rows wrote outside out");
    const std::vector<double> r = rows.checked("affine rows wrote outside out");
    check_range(f, "affine fraction outside [0, 1] or NaN");
    for (std::size_t k = 0; k < f.size(); ++k)
        if (!fuzz::same_bits(f[k], r[k])) fuzz::fail("affine rows depend on their band");
    return f;
}

std::vector<double> distorted(const ShapeDistorted &d, const std::vector<std::vector<double>> &px) {
    const std::size_t n = px[0].size();
    Out out(n);
    std::vector<unsigned char> scratch = garbage(d.scratch_bytes());
    const double *in[6] = {px[0].data(), px[1].data(), px[2].data(),
                           px[3].data(), px[4].data(), px[5].data()};
    d.frac(in, out.data(), n, scratch.data());
    const std::vector<double> f = out.checked("per-pixel path wrote outside out");
    check_range(f, "per-pixel fraction outside [0, 1] or NaN");
    return f;
}

// The index as the package builds it: the pixels' box, widened by a quarter
// and a pixel, and their median half-extent.
DistortedHint package_hint(const std::vector<std::vector<double>> &px) {
    DistortedHint h;
    std::vector<double> sizes;
    double lo[2] = {INFINITY, INFINITY}, hi[2] = {-INFINITY, -INFINITY};
    for (std::size_t k = 0; k < px[0].size(); ++k) {
        const double e = 0.5 * std::max(std::fabs(px[2][k]) + std::fabs(px[3][k]),
                                        std::fabs(px[4][k]) + std::fabs(px[5][k]));
        if (!(std::isfinite(e) && std::isfinite(px[0][k]) && std::isfinite(px[1][k]))) continue;
        if (e > 0.0) sizes.push_back(e);
        for (int q = 0; q < 2; ++q)
            lo[q] = std::min(lo[q], px[q][k] - e), hi[q] = std::max(hi[q], px[q][k] + e);
    }
    if (sizes.empty()) return h;
    std::nth_element(sizes.begin(), sizes.begin() + sizes.size() / 2, sizes.end());
    h.pixel = sizes[sizes.size() / 2];
    h.pixels = px[0].size();
    const double wu = 0.25 * (hi[0] - lo[0]) + h.pixel, wv = 0.25 * (hi[1] - lo[1]) + h.pixel;
    h.u0 = lo[0] - wu, h.u1 = hi[0] + wu, h.v0 = lo[1] - wv, h.v1 = hi[1] + wv;
    return h;
}

// Exact zero of a d - b c for entries of moderate size (no product's
// rounding error below the normal range).
bool zero_det(const double J[4]) {
    for (double j : {J[0], J[1], J[2], J[3]})
        if (!std::isfinite(j) || (j != 0.0 && std::fabs(j) < 0x1p-400)) return false;
    const double p = J[0] * J[3], q = J[1] * J[2];
    return p == q && std::fma(J[0], J[3], -p) == std::fma(J[1], J[2], -q);
}

// Where exactness is promised: magnitudes of 0 or from 2^-500 to 2^500;
// 2^-400 to 2^400 here, so that products of two stay in range too.
bool in_range(double x) {
    return x == 0.0 || (std::fabs(x) >= 0x1p-400 && std::fabs(x) <= 0x1p400);
}

// Every primitive's values in that range; a half-plane's normal, whose
// direction alone matters, once scaled by a power of two to a largest entry
// in [1, 2) (the same half-plane: the kernels promise it too).
bool prims_in_range(const Input &in) {
    for (std::size_t p = 0; p < in.prims.size(); ++p) {
        const Primitive &q = in.prims[p];
        const int e =
            q.kind == kHalfPlane ? -std::ilogb(std::max(std::fabs(q.p[2]), std::fabs(q.p[3]))) : 0;
        for (int k = 0; k < 5; ++k)
            if (!in_range(k == 2 || k == 3 ? std::ldexp(q.p[k], e) : q.p[k])) return false;
        for (std::size_t k = 0; k < in.rx[p].size(); ++k)
            if (!in_range(in.rx[p][k]) || !in_range(in.ry[p][k])) return false;
    }
    return true;
}

// Arithmetic that says whether it rounded: the error-free forms of a sum
// (two_sum's error term) and of a product (the fused multiply-add's
// remainder, meaningful while the product stays far above the subnormals).
// A chain of them that all come out exact gives the exact value, so that a
// point on a boundary (0) is told from points beside it.
struct Exact {
    bool ok = true;
    double add(double a, double b) {
        const double s = a + b, bb = s - a;
        ok = ok && std::isfinite(s) && (a - (s - bb)) + (b - bb) == 0.0;
        return s;
    }
    double mul(double a, double b) {
        const double p = a * b;
        ok = ok && std::isfinite(p) &&
             (p == 0.0 ? a == 0.0 || b == 0.0 : std::fabs(p) >= 0x1p-900) &&
             std::fma(a, b, -p) == 0.0;
        return p;
    }
};

// A point's membership in primitive p, by the rules of each set: closed
// disks and ellipses, open half-planes, and for ring sets an edge counting
// where its lower end lies below the point, its upper end at or above it,
// and it crosses the point's height strictly left of it. Decided from the
// exact value of a side function where the arithmetic above is exact (the
// decoder's multiples of 1/16 on boundaries), else where the rounded value
// clears its boundary by a margin far beyond its rounding; -1 where
// neither tells (or an ellipse is turned).
int member(const Input &in, std::size_t p, double u, double v) {
    const Primitive &q = in.prims[p];
    // The side function f, positive inside, and whether its boundary f = 0 is in the set.
    const auto side = [](Exact &e, double f, double scale, bool closed) {
        if (e.ok) return f > 0.0 || (closed && f == 0.0) ? 1 : 0;
        const double margin = 1e-12 * scale + 1e-300;
        return f > margin ? 1 : f < -margin ? 0 : -1;
    };
    Exact e;
    switch (q.kind) {
    case kDisk: {
        if (!(q.p[2] > 0.0)) return 0;
        const double du = e.add(u, -q.p[0]), dv = e.add(v, -q.p[1]);
        const double r2 = e.mul(q.p[2], q.p[2]), d2 = e.add(e.mul(du, du), e.mul(dv, dv));
        return side(e, e.add(r2, -d2), r2 + d2, true);
    }
    case kEllipse: {
        if (!(q.p[2] > 0.0 && q.p[3] > 0.0)) return 0;
        if (q.p[4] != 0.0) return -1;
        // a^2 b^2 - b^2 du^2 - a^2 dv^2
        const double du = e.add(u, -q.p[0]), dv = e.add(v, -q.p[1]);
        const double a2 = e.mul(q.p[2], q.p[2]), b2 = e.mul(q.p[3], q.p[3]);
        const double x = e.mul(b2, e.mul(du, du)), y = e.mul(a2, e.mul(dv, dv)), r = e.mul(a2, b2);
        return side(e, e.add(r, -e.add(x, y)), r + x + y, true);
    }
    case kHalfPlane: {
        const double a = e.mul(q.p[2], e.add(u, -q.p[0])), b = e.mul(q.p[3], e.add(v, -q.p[1]));
        return side(e, e.add(a, b), std::fabs(a) + std::fabs(b), false);
    }
    case kRingSet:
        break;
    }
    int odd = 0;
    const std::vector<std::size_t> &st = in.rstart[p];
    for (std::size_t r = 0; r + 1 < st.size(); ++r) {
        if (!polygon::encloses(q.rings, r)) continue;
        for (std::size_t k = st[r]; k < st[r + 1]; ++k) {
            const std::size_t l = k + 1 == st[r + 1] ? st[r] : k + 1;
            double ax = in.rx[p][k], ay = in.ry[p][k], bx = in.rx[p][l], by = in.ry[p][l];
            if (by < ay) std::swap(ax, bx), std::swap(ay, by);
            if (!(ay < v && v <= by)) continue;
            // Strictly right of the edge from its lower end up: the crossing lies left.
            Exact x;
            const double right =
                x.add(x.mul(x.add(by, -ay), x.add(u, -ax)), -x.mul(x.add(bx, -ax), x.add(v, -ay)));
            const double scale = (by - ay) * (std::fabs(u) + std::fabs(ax) + std::fabs(bx));
            const int left = side(x, right, scale, false);
            if (left < 0) return -1;
            odd ^= left;
        }
    }
    return odd;
}

// The shape's value at a point, or -1 when a membership is undecided or the
// point or a primitive lies where exactness is not promised.
int value_at(const Input &in, const Tree &t, double u, double v) {
    if (!in_range(u) || !in_range(v) || !prims_in_range(in)) return -1;
    std::vector<unsigned char> m(in.prims.size());
    for (std::size_t p = 0; p < m.size(); ++p) {
        const int b = member(in, p, u, v);
        if (b < 0) return -1;
        m[p] = static_cast<unsigned char>(b);
    }
    return t.evaluate(m) ? 1 : 0;
}

// The shape is bounded when, with every bounded primitive outside, no
// memberships of the half-planes make it true: far from the bounded
// primitives every point is outside.
bool bounded(const Input &in, const Tree &t) {
    std::vector<std::size_t> planes;
    for (std::size_t p = 0; p < in.prims.size(); ++p)
        if (in.prims[p].kind == kHalfPlane) planes.push_back(p);
    std::vector<unsigned char> member(in.prims.size(), 0);
    for (unsigned bits = 0; bits < (1u << planes.size()); ++bits) {
        for (std::size_t k = 0; k < planes.size(); ++k) member[planes[k]] = (bits >> k) & 1u;
        if (t.evaluate(member)) return false;
    }
    return true;
}

// A grid with the input's pixel shape (its Jacobian times a power of two)
// that holds every bounded primitive with a pixel to spare, at most 12
// pixels a side; false when there is none.
bool holding_grid(const Input &in, Grid &g) {
    double bx0 = INFINITY, by0 = INFINITY, bx1 = -INFINITY, by1 = -INFINITY;
    const auto grow = [&](double u, double v, double r) {
        bx0 = std::min(bx0, u - r), bx1 = std::max(bx1, u + r);
        by0 = std::min(by0, v - r), by1 = std::max(by1, v + r);
    };
    for (std::size_t p = 0; p < in.prims.size(); ++p) {
        const Primitive &q = in.prims[p];
        if (q.kind == kDisk) grow(q.p[0], q.p[1], q.p[2]);
        if (q.kind == kEllipse) grow(q.p[0], q.p[1], std::max(q.p[2], q.p[3]));
        for (std::size_t k = 0; k < in.rx[p].size(); ++k) grow(in.rx[p][k], in.ry[p][k], 0.0);
    }
    if (!(bx0 <= bx1 && by0 <= by1)) return false;
    const double *J = in.grid.J;
    const double det = J[0] * J[3] - J[1] * J[2];
    double X0 = INFINITY, X1 = -INFINITY, Y0 = INFINITY, Y1 = -INFINITY;
    for (double u : {bx0, bx1})
        for (double v : {by0, by1}) {
            const double X = (J[3] * u - J[1] * v) / det, Y = (J[0] * v - J[2] * u) / det;
            X0 = std::min(X0, X), X1 = std::max(X1, X), Y0 = std::min(Y0, Y), Y1 = std::max(Y1, Y);
        }
    const double extent = std::max(X1 - X0, Y1 - Y0);
    if (!std::isfinite(extent)) return false;
    // Pixels of s input pixels: the box spans at most 8 of them.
    const double s = extent > 0.0 ? std::ldexp(1.0, std::ilogb(extent / 8.0) + 1) : 1.0;
    const double Xo = std::floor(X0 / s) - 1.0, Yo = std::floor(Y0 / s) - 1.0;
    const double nx = std::ceil(X1 / s) - Xo + 2.0, ny = std::ceil(Y1 / s) - Yo + 2.0;
    if (!(nx <= 12.0 && ny <= 12.0)) return false;
    g.nx = static_cast<std::size_t>(nx), g.ny = static_cast<std::size_t>(ny);
    for (int q = 0; q < 4; ++q) g.J[q] = J[q] * s;
    g.u0 = g.J[0] * Xo + g.J[1] * Yo;
    g.v0 = g.J[2] * Xo + g.J[3] * Yo;
    return true;
}

// A disk's or a non-empty ellipse's map from the unit circle, M = R(angle)
// diag(a, b) (row-major); false for other primitives.
bool rim_map(const Primitive &q, double M[4]) {
    if (q.kind == kDisk && q.p[2] > 0.0) {
        M[0] = M[3] = q.p[2], M[1] = M[2] = 0.0;
        return true;
    }
    if (q.kind != kEllipse || !(q.p[2] > 0.0 && q.p[3] > 0.0)) return false;
    const double c = std::cos(q.p[4]), sn = std::sin(q.p[4]);
    M[0] = c * q.p[2], M[1] = -sn * q.p[3], M[2] = sn * q.p[2], M[3] = c * q.p[3];
    return true;
}

// The same in the frame of a pixel of Jacobian J: B = J^-1 M, and J^-1
// (row-major); false for other primitives and a J of determinant 0.
bool rim_in_pixel(const Primitive &q, const double J[4], double B[4], double Ji[4]) {
    double M[4];
    const double det = J[0] * J[3] - J[1] * J[2];
    if (!rim_map(q, M) || !(std::fabs(det) > 0.0)) return false;
    Ji[0] = J[3] / det, Ji[1] = -J[1] / det, Ji[2] = -J[2] / det, Ji[3] = J[0] / det;
    B[0] = Ji[0] * M[0] + Ji[1] * M[2], B[1] = Ji[0] * M[1] + Ji[1] * M[3];
    B[2] = Ji[2] * M[0] + Ji[3] * M[2], B[3] = Ji[2] * M[1] + Ji[3] * M[3];
    return true;
}

// A limit of the arithmetic, not a fault: a rim whose tangent in the pixel
// frame is horizontal (or vertical) where it curves very little. Near such
// a tangent at height t_e of a row, the rim's x at height t is x_e +-
// sqrt(2 rho (t_e - t)) for a curvature radius of rho pixels, and the
// sweeps take it at heights that are doubles in the row (or the cell),
// 2^-53 apart: one step moves it by sqrt(2 rho 2^-53) cells, half a cell at
// rho = 2^50, and beyond 2^52 the arc crosses cells within one step, where
// neither its crossings nor its area can be placed (a pixel's cover off by
// up to its share above the tangent, seen from rho = 5e16). Comparisons
// leave out rims of curvature radius above 2^50 pixels at such a tangent
// (src/kernels/polygon/affine.cpp derives it too). The rim in the pixel
// frame is the unit circle through B = J^-1 M (M = R(angle) diag(a, b));
// at its point of tangent direction B e', the curvature radius is
// |B e'|^3 / |det B|, and the tangent is horizontal for e' = (B11, -B10) /
// |(B10, B11)|: a radius of det(B)^2 / |(B10, B11)|^3 (vertical: /
// |(B00, B01)|^3).
bool flat_rim(const Input &in, const double J[4]) {
    const double det = J[0] * J[3] - J[1] * J[2];
    for (const Primitive &q : in.prims) {
        double B[4], Ji[4];
        if (!rim_in_pixel(q, J, B, Ji)) continue;
        const double dB = std::fabs(q.p[2] * (q.kind == kDisk ? q.p[2] : q.p[3]) / det);
        const double rows = std::hypot(B[2], B[3]), cols = std::hypot(B[0], B[1]);
        const double limit = 0x1p50;
        if (!(dB * dB <= limit * rows * rows * rows && dB * dB <= limit * cols * cols * cols))
            return true;
    }
    return false;
}

// Known fault, reported: a circle given as an ellipse (a = b, turned) whose
// lowest, highest, leftmost or rightmost point in the pixel frame lies on a
// corner of a pixel, its side along the tangent there, may give the affine
// grid, and at some angles the per-pixel path, 1 where the pixel is not
// wholly inside (0.957 on a 1 x 1 grid; a disk of the same rim is right).
// Until it is fixed, comparisons leave out grids with a pixel corner within
// 1e-9 of such a point. The extremes about a pixel's centre: X = J^-1 (c -
// w) + B e, e = +-(B10, B11) / |(B10, B11)| (horizontal tangents) and
// +-(B00, B01) / |(B00, B01)| (vertical ones), B = J^-1 M as in flat_rim.
bool round_corner(const Input &in, const std::vector<std::vector<double>> &px) {
    for (std::size_t k = 0; k < px[0].size(); ++k) {
        const double J[4] = {px[2][k], px[3][k], px[4][k], px[5][k]};
        for (const Primitive &q : in.prims) {
            double B[4], Ji[4];
            if (q.kind != kEllipse || q.p[2] != q.p[3] || !rim_in_pixel(q, J, B, Ji)) continue;
            const double du = q.p[0] - px[0][k], dv = q.p[1] - px[1][k];
            const double X = Ji[0] * du + Ji[1] * dv, Y = Ji[2] * du + Ji[3] * dv;
            for (int row = 0; row < 2; ++row) {
                const double n = std::hypot(B[2 * row], B[2 * row + 1]);
                if (!(n > 0.0)) continue;
                for (double sign : {-1.0, 1.0}) {
                    const double e0 = sign * B[2 * row] / n, e1 = sign * B[2 * row + 1] / n;
                    const double x = X + B[0] * e0 + B[1] * e1, y = Y + B[2] * e0 + B[3] * e1;
                    if (std::fabs(std::fabs(x) - 0.5) <= 1e-9 &&
                        std::fabs(std::fabs(y) - 0.5) <= 1e-9)
                        return true;
                }
            }
        }
    }
    return false;
}

// The shape with every circle given as an ellipse (a = b, turned) given as
// a disk: the same set, so the same fractions within kTol on either path;
// false when there is none.
bool circles_as_disks(const Input &in, std::vector<Primitive> &p) {
    p = in.prims;
    bool any = false;
    for (Primitive &q : p)
        if (q.kind == kEllipse && q.p[2] > 0.0 && q.p[2] == q.p[3])
            q.kind = kDisk, q.p[3] = q.p[4] = 0.0, any = true;
    return any;
}

double jac_max(const double J[4]) {
    return std::max(std::max(std::fabs(J[0]), std::fabs(J[1])),
                    std::max(std::fabs(J[2]), std::fabs(J[3])));
}

// A limit of double-double, not a fault: both paths place a ring's edge in
// a pixel's frame to 2^-106 of its vertices' magnitude V (a clip point, a
// vertex carried by J^-1), so a pixel below 2^-106 V cannot be told from
// its neighbours across the edge (the harness found pixels of 4.5e-120 by
// vertices of 1e9 given 0 and 1 where the fraction is 0.5). Comparisons
// leave out ring vertices beyond 2^60 pixels in magnitude, which keeps
// that error below 2^-46 of a pixel.
bool far_vertices(const Input &in, double pixel) {
    for (std::size_t p = 0; p < in.prims.size(); ++p)
        for (std::size_t k = 0; k < in.rx[p].size(); ++k)
            if (std::max(std::fabs(in.rx[p][k]), std::fabs(in.ry[p][k])) > 0x1p60 * pixel)
                return true;
    return false;
}

// Sizes within 2^40 of the pixel, the pixel no thinner than 2^-20 of its
// size, and its Jacobian's rows (the world box's extent) finite.
bool calm_sizes(const Input &in, const double J[4]) {
    const double m = jac_max(J), det = std::fabs(J[0] * J[3] - J[1] * J[2]);
    if (!(std::isfinite(det) && det > 0.0 && m * m <= 0x1p20 * det)) return false;
    const double pixel = std::sqrt(det);
    for (double x : {in.grid.u0, in.grid.v0, J[0], J[1], J[2], J[3]})
        if (!in_range(x)) return false;
    if (!prims_in_range(in)) return false;
    for (const Primitive &q : in.prims) {
        const int sizes = q.kind == kDisk ? 1 : q.kind == kEllipse ? 2 : 0;
        for (int k = 0; k < sizes; ++k)
            if (q.p[2 + k] != 0.0 &&
                !(q.p[2 + k] >= 0x1p-40 * pixel && q.p[2 + k] <= 0x1p40 * pixel))
                return false;
    }
    return !flat_rim(in, J) && !far_vertices(in, pixel);
}

// The rounding of the grid's centres moves no pixel by more than kTol / 100.
bool calm_centres(const Grid &g) {
    const double m = jac_max(g.J), det = std::fabs(g.J[0] * g.J[3] - g.J[1] * g.J[2]);
    const double X = static_cast<double>(g.nx - 1), Y = static_cast<double>(g.ny - 1);
    const double s = std::max(std::fabs(g.u0), std::fabs(g.v0)) + 2.0 * m * std::max(X, Y);
    const double shift = 3.0 * s * 0x1p-53 * (2.0 * m / det);
    return 4.0 * shift <= kTol / 100.0;
}

// The fractions over a grid that holds the shape against one pixel over it.
void check_area(const Input &in, const Shape &shape) {
    Grid g;
    if (!holding_grid(in, g) || !calm_sizes(in, g.J) || !calm_centres(g)) return;
    if (round_corner(in, g.pixels())) return;
    const std::vector<double> f = affine(shape, g);
    double sum = 0.0;
    for (double v : f) sum += v;
    const double S = static_cast<double>(std::max(g.nx, g.ny) + 2);
    const double cx = (static_cast<double>(g.nx) - 1.0) / 2,
                 cy = (static_cast<double>(g.ny) - 1.0) / 2;
    const std::vector<std::vector<double>> big = {{g.u0 + g.J[0] * cx + g.J[1] * cy},
                                                  {g.v0 + g.J[2] * cx + g.J[3] * cy},
                                                  {g.J[0] * S},
                                                  {g.J[1] * S},
                                                  {g.J[2] * S},
                                                  {g.J[3] * S}};
    const ShapeDistorted one(shape, package_hint(big));
    const double area = distorted(one, big)[0] * (S * S);
    if (!(std::fabs(sum - area) <= kTol * (static_cast<double>(g.n()) + S * S)))
        fuzz::fail("the fractions do not add up to the area of one pixel over the grid");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    fuzz::Bytes b(data, size);
    Input in;
    decode(b, in);
    const Grid &g = in.grid;
    const Shape shape = in.shape(in.a);

    const std::vector<double> cover = affine_banded(shape, g);
    std::vector<Primitive> disks;
    const bool round = circles_as_disks(in, disks);
    const Shape same = {disks.data(),     disks.size(),    in.a.op.data(), in.a.parent.data(),
                        in.a.leaf.data(), in.a.neg.data(), in.a.size()};
    if (zero_det(g.J)) {
        const std::vector<std::vector<double>> centres = g.pixels();
        for (std::size_t k = 0; k < cover.size(); ++k) {
            if (!(cover[k] == 0.0 || cover[k] == 1.0))
                fuzz::fail("an affine grid of zero area got a fraction");
            const int want = value_at(in, in.a, centres[0][k], centres[1][k]);
            if (want >= 0 && cover[k] != want)
                fuzz::fail("an affine grid of zero area missed its centres' membership");
        }
    }

    // The grid's pixels one by one, indexed three ways.
    std::vector<std::vector<double>> px = g.pixels();
    DistortedHint part;
    part.u0 = part.u1 = px[0][0];
    part.v0 = part.v1 = px[1][0];
    part.pixel = 0.5 * std::max(std::fabs(g.J[0]) + std::fabs(g.J[1]),
                                std::fabs(g.J[2]) + std::fabs(g.J[3]));
    part.pixels = g.n();
    const DistortedHint hint = package_hint(px);
    const ShapeDistorted indexed(shape, hint), plain(shape), partial(shape, part);
    const std::vector<double> each = distorted(indexed, px);
    // The other two indexes on every fourth pixel (their cost is the most of
    // an input's): pixel from + 4 k of the grid as pixel k.
    const std::size_t from = (g.ny + 3 * g.nx) % std::min<std::size_t>(4, g.n());
    std::vector<std::vector<double>> sub(6);
    for (int q = 0; q < 6; ++q)
        for (std::size_t k = from; k < g.n(); k += 4) sub[q].push_back(px[q][k]);
    const std::vector<double> each_plain = distorted(plain, sub);
    const std::vector<double> each_partial = distorted(partial, sub);
    {
        std::vector<double> u = px[0];
        std::vector<unsigned char> scratch = garbage(indexed.scratch_bytes());
        const double *p6[6] = {u.data(),     px[1].data(), px[2].data(),
                               px[3].data(), px[4].data(), px[5].data()};
        indexed.frac(p6, u.data(), u.size(), scratch.data());
        for (std::size_t k = 0; k < u.size(); ++k)
            if (!fuzz::same_bits(u[k], each[k]))
                fuzz::fail("per-pixel path differs with out equal to u");
    }

    const bool sizes = calm_sizes(in, g.J) && std::isfinite(g.u0) && std::isfinite(g.v0);
    const bool centres = sizes && calm_centres(g) && !round_corner(in, px);
    if (centres) {
        for (std::size_t k = 0; k < g.n(); ++k)
            if (!(std::fabs(each[k] - cover[k]) <= kTol))
                fuzz::fail("affine and per-pixel paths disagree");
        for (std::size_t k = 0; k < sub[0].size(); ++k) {
            const double c = cover[from + 4 * k];
            if (!(std::fabs(each_plain[k] - c) <= kTol))
                fuzz::fail("affine and per-pixel paths disagree (no index hint)");
            if (!(std::fabs(each_partial[k] - c) <= kTol))
                fuzz::fail("affine and per-pixel paths disagree (an index about one pixel)");
        }
        if (round) {
            const std::vector<double> disk = affine(same, g);
            for (std::size_t k = 0; k < g.n(); ++k)
                if (!(std::fabs(disk[k] - cover[k]) <= kTol))
                    fuzz::fail("a circle given as an ellipse differs from the disk");
        }
    }
    if (sizes) {
        const std::vector<double> not_a = affine(in.shape(in.a.complement()), g);
        for (std::size_t k = 0; k < cover.size(); ++k)
            if (!(std::fabs(cover[k] + not_a[k] - 1.0) <= kTol))
                fuzz::fail("cover(A) + cover(~A) is not 1");
        const std::vector<double> cb = affine(in.shape(in.b), g);
        const std::vector<double> ab_or = affine(in.shape(Tree::join(kOr, in.a, in.b)), g);
        const std::vector<double> ab_and = affine(in.shape(Tree::join(kAnd, in.a, in.b)), g);
        for (std::size_t k = 0; k < cover.size(); ++k)
            if (!(std::fabs((ab_or[k] + ab_and[k]) - (cover[k] + cb[k])) <= 2.0 * kTol))
                fuzz::fail("cover(A | B) + cover(A & B) is not cover(A) + cover(B)");
        if (bounded(in, in.a)) check_area(in, same);
    }

    // Pixels of their own, through every index.
    Free fr = decode_free(b, px);
    if (!fr.kind.empty()) {
        const std::vector<double> f = distorted(indexed, fr.px);
        const std::vector<double> fp = distorted(plain, fr.px);
        const std::vector<double> fq = distorted(partial, fr.px);
        for (std::size_t k = 0; k < fr.kind.size(); ++k) {
            if (fr.kind[k] == 0 && centres && !(std::fabs(f[k] - cover[fr.at[k]]) <= kTol))
                fuzz::fail("a grid centre's own pixel disagrees with the affine grid");
            if (fr.kind[k] == 2) {
                // Every index gives the same centre's membership, and the
                // one plain arithmetic decides where it does, in the range
                // of exactness.
                const int want = value_at(in, in.a, fr.px[0][k], fr.px[1][k]);
                const bool exact =
                    in_range(fr.px[0][k]) && in_range(fr.px[1][k]) && prims_in_range(in);
                const std::vector<double> *got[3] = {&f, &fp, &fq};
                double first = -1.0;
                for (int i = 0; i < 3; ++i) {
                    const double x = (*got[i])[k];
                    if (!(x == 0.0 || x == 1.0)) fuzz::fail("a pixel of zero area got a fraction");
                    if (!exact) continue;
                    if (want >= 0 && x != want)
                        fuzz::fail("a pixel of zero area missed its centre's membership");
                    if (first >= 0.0 && x != first)
                        fuzz::fail("a pixel of zero area depends on the index");
                    first = x;
                }
            }
            if (fr.kind[k] == 3 && !(f[k] == 0.0 && fp[k] == 0.0 && fq[k] == 0.0))
                fuzz::fail("a non-finite pixel did not get 0");
        }
    }
    return 0;
}
