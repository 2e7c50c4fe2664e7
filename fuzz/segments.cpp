// Coverage-guided fuzzing of the segment rows and their phase
// (src/kernels/shapes/segments.{h,cpp}: merge_and, window_coverage,
// window_nonzeros, segment_phase).
//
// Map:
//   coord, size, Prim, regular, band, Node, Input   the input, as the package builds it
//   Program, program                    a shape's arrays, laid out as make_program lays them
//   Box, bounds, grid_window            the package's boxes and windows
//   hexagons, decode_within, decode     the segment layouts; the decoding
//   whole, Row, check_window, disjoint  a shape on the whole grid and on windows
//   Phase, run_phase, well_formed,      the phase's rows, its bound (above
//     plain_linear, check_phase           Phase), its checks
//   LLVMFuzzerTestOneInput              the coverage checks, then the phase's
//
// Input (decode.h's reals): ny and nx (1 to 40 each), a Jacobian byte (a
// preset, or four values, times 1 to 1/8), the world point at the grid's
// middle; a layout byte: segments of their own (up to 6 regular polygons of
// 3 to 8 vertices and disks) or hexagons as hexagonal_segments lays them out
// (1 or 2 rings, gaps of 0 with shared vertices or not, turned, missing
// ones); the common shape `within`, a tree of a byte a node (unions,
// intersections, differences and complements of disks, half-planes and
// bands; depth <= 3); an extra window; then the phase: its monomials,
// coefficients, centres and radii, and a malformation of the rows.
// Coordinates are calm: finite, at most 64 in magnitude, 0 below 2^-20.
//
// Invariants, each its own message:
//   - merge_and of each segment (one primitive) with within lays out the
//     nodes and primitives as make_program lays out seg & within, and
//     refuses a segment that is not one leaf;
//   - its coverage with within's ArcRows equals, bit for bit, that of the
//     explicitly composed intersection without them, on the whole grid;
//   - window_coverage on each segment's window (grid_windows of the
//     package's boxes) and on an arbitrary one, its scratch starting as
//     garbage, gives the whole grid's bits there and counts their
//     non-zeros; the whole grid is 0 outside the segment's window (but for
//     a known fault's residues, kResidue); every fraction lies in [0, 1];
//     window_nonzeros writes exactly the nonzero pixels, row-major, with
//     their whole-grid indices, and nothing beside; the same for segments
//     without within;
//   - where the segments are disjoint (hexagons, or circumcircles apart),
//     their rows' column sums are within 1e-12 of the coverage of their
//     union within within;
//   - segment_phase: rows the binding passes are refused exactly when an
//     index lies outside the grid, indptr starts negative or decreases, or
//     an exponent lies outside [0, 64]; every array is its own heap block
//     of its size and out has guards (ASan and the guards see a read or a
//     write beside them); accepted rows: the linear fast path (J <= 3) on
//     the affine grid, its form on pixel arrays, the general path (the same
//     polynomial with a zero x^2 term) on both, and a plain evaluation
//     agree within the bound derived above Phase; unsorted rows or
//     duplicate pixels are accepted, and the general path gives the same
//     bits on a row's entries in any order when no pixel repeats.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <type_traits>
#include <vector>

#include "decode.h"
#include "kernels/polygon/polygon.h"
#include "kernels/shapes/expr.h"
#include "kernels/shapes/segments.h"

namespace {

using namespace fenwok;
using fuzz::G;
using fuzz::kGuard;

constexpr double kSumTol = 1e-12;

// Known fault, reported: the affine sweep leaves a rounding residue (2^-54
// to 2^-53 seen) of the cover carried along a row in the cells right of a
// shape that only a level edge enters (one of within's bands, say, across
// the whole row): where seg & within is exactly empty the whole grid holds
// it, the segment's window, which stops short of those cells, does not, so
// the row is not coverage(seg & within) bit for bit there. Until it is
// fixed, outside the window values up to a rounding of the carried cover
// (4L u, L the pieces left in the row; below 1e-13 here) pass.
constexpr double kResidue = 1e-13;

// Finite, at most 64 in magnitude (brought below by a power of two), 0
// below 2^-20.
double coord(fuzz::Bytes &b) {
    double x = b.real();
    if (!std::isfinite(x) || std::fabs(x) < 0x1p-20) return 0.0;
    if (std::fabs(x) > 64.0) x = std::ldexp(x, 5 - std::ilogb(x));
    return x;
}
double size(fuzz::Bytes &b) { return std::fabs(coord(b)); }

// A primitive as the package holds it: parameters, or the rings of a ring
// set (regular polygons, bands).
struct Prim {
    PrimitiveKind kind = kRingSet;
    double p[5] = {0.0, 0.0, 0.0, 0.0, 0.0};
    std::vector<double> x, y;
    std::vector<std::size_t> start{0};
    bool same(const Prim &o) const {
        return kind == o.kind && std::memcmp(p, o.p, sizeof p) == 0 && x.size() == o.x.size() &&
               start == o.start &&
               (x.empty() || (std::memcmp(x.data(), o.x.data(), x.size() * sizeof(double)) == 0 &&
                              std::memcmp(y.data(), o.y.data(), y.size() * sizeof(double)) == 0));
    }
};

Prim ring_set(std::vector<double> x, std::vector<double> y) {
    Prim q;
    q.start = x.empty() ? std::vector<std::size_t>{0} : std::vector<std::size_t>{0, x.size()};
    q.x = std::move(x), q.y = std::move(y);
    return q;
}

// RegularPolygon(uc, vc, radius, n, angle).
Prim regular(double uc, double vc, double r, int n, double angle) {
    std::vector<double> x, y;
    if (r > 0.0)
        for (int k = 0; k < n; ++k) {
            const double t = angle + 2.0 * M_PI * k / n;
            x.push_back(uc + r * std::cos(t)), y.push_back(vc + r * std::sin(t));
        }
    return ring_set(x, y);
}

// Band(u1, v1, u2, v2, width).
Prim band(double u1, double v1, double u2, double v2, double w) {
    const double du = u2 - u1, dv = v2 - v1, length = std::hypot(du, dv);
    if (w == 0.0 || length == 0.0) return ring_set({}, {});
    const double hu = -dv / length * (w / 2), hv = du / length * (w / 2);
    return ring_set({u1 - hu, u2 - hu, u2 + hu, u1 + hu}, {v1 - hv, v2 - hv, v2 + hv, v1 + hv});
}

// A node of a shape as the package composes it: a primitive, a union, an
// intersection (their operands not flattened yet) or a difference, any of
// them complemented.
enum NodeKind { kPrim, kOr, kAnd, kMinus };
struct Node {
    NodeKind kind = kPrim;
    bool complement = false;
    int prim = 0;
    std::vector<int> kids;
};

struct Input {
    std::size_t ny = 1, nx = 1;
    double g[6] = {0.0, 0.0, 1.0, 0.0, 0.0, 1.0};
    std::vector<Prim> prims;  // complete before any Program points into it
    std::vector<Node> nodes;
    std::vector<int> segs;  // each segment's node (a primitive)
    std::vector<double> centres, radii;
    bool layout = false;  // hexagons: disjoint by construction
    int within = -1;      // its node, or none
    std::size_t extra[4] = {0, 0, 0, 0};
    int add(Node n) {
        nodes.push_back(std::move(n));
        return static_cast<int>(nodes.size()) - 1;
    }
    int leaf(Prim q) {
        prims.push_back(std::move(q));
        Node n;
        n.prim = static_cast<int>(prims.size()) - 1;
        return add(n);
    }
};

// A shape's arrays as make_program makes them: nodes in preorder, nested
// unions and intersections flattened into their parent, a difference an
// intersection with its second operand complemented, a complement a flag,
// primitives numbered as first met, equal ones merged.
struct Program {
    ShapeStore s;
    Shape view() const { return s.view(); }
};

void program(const Input &in, int root, Program &out) {
    ShapeStore &s = out.s;
    std::vector<int> which;  // s.prims[k] is in.prims[which[k]]
    const auto primitive = [&](int p) {
        for (std::size_t k = 0; k < which.size(); ++k)
            if (in.prims[static_cast<std::size_t>(which[k])].same(in.prims[p]))
                return static_cast<int>(k);
        const Prim &q = in.prims[static_cast<std::size_t>(p)];
        Primitive r;
        r.kind = q.kind;
        std::copy(q.p, q.p + 5, r.p);
        if (q.kind == kRingSet)
            r.rings = {q.x.data(), q.y.data(), q.start.data(), q.start.size() - 1};
        s.prims.push_back(r);
        which.push_back(p);
        return static_cast<int>(which.size()) - 1;
    };
    // A union's or an intersection's operands, nested ones of its kind
    // (not complemented) flattened, left to right.
    const auto parts = [&](int n) {
        std::vector<int> found, stack{n};
        while (!stack.empty()) {
            const int k = stack.back();
            stack.pop_back();
            const Node &m = in.nodes[static_cast<std::size_t>(k)];
            if (m.kind == in.nodes[static_cast<std::size_t>(n)].kind && (k == n || !m.complement))
                stack.insert(stack.end(), m.kids.rbegin(), m.kids.rend());
            else
                found.push_back(k);
        }
        return found;
    };
    struct Item {
        int node, up, neg;
    };
    std::vector<Item> stack{{root, -1, 0}};
    while (!stack.empty()) {
        const Item it = stack.back();
        stack.pop_back();
        const Node &m = in.nodes[static_cast<std::size_t>(it.node)];
        const int k = static_cast<int>(s.op.size());
        s.parent.push_back(it.up);
        s.negated.push_back(static_cast<unsigned char>(it.neg ^ m.complement));
        if (m.kind == kPrim) {
            s.op.push_back(kLeaf);
            s.leaf.push_back(primitive(m.prim));
            continue;
        }
        s.leaf.push_back(0);
        if (m.kind == kMinus) {
            s.op.push_back(kIntersection);
            stack.push_back({m.kids[1], k, 1});
            stack.push_back({m.kids[0], k, 0});
            continue;
        }
        s.op.push_back(m.kind == kOr ? kUnion : kIntersection);
        const std::vector<int> ops = parts(it.node);
        for (auto c = ops.rbegin(); c != ops.rend(); ++c) stack.push_back({*c, k, 0});
    }
}

// The package's bounds: a box (u0, v0, u1, v1), infinite where unbounded,
// empty (u1 < u0) where nowhere. (The package may find a tighter box for
// intersections of half-planes; a larger one holds the shape too.)
struct Box {
    double b[4];
};
constexpr double kInf = std::numeric_limits<double>::infinity();
const Box kEverywhere{{-kInf, -kInf, kInf, kInf}}, kNowhere{{kInf, kInf, -kInf, -kInf}};

Box widen(Box x) {
    for (int k = 0; k < 4; ++k) x.b[k] = std::nextafter(x.b[k], k < 2 ? -kInf : kInf);
    return x;
}

Box prim_bounds(const Prim &q) {
    switch (q.kind) {
    case kDisk:
        return widen({{q.p[0] - q.p[2], q.p[1] - q.p[2], q.p[0] + q.p[2], q.p[1] + q.p[2]}});
    case kHalfPlane:
        if (q.p[3] == 0.0)
            return q.p[2] > 0 ? Box{{q.p[0], -kInf, kInf, kInf}}
                              : Box{{-kInf, -kInf, q.p[0], kInf}};
        if (q.p[2] == 0.0)
            return q.p[3] > 0 ? Box{{-kInf, q.p[1], kInf, kInf}}
                              : Box{{-kInf, -kInf, kInf, q.p[1]}};
        return kEverywhere;
    default:
        if (q.x.empty()) return kNowhere;
        return {
            {*std::min_element(q.x.begin(), q.x.end()), *std::min_element(q.y.begin(), q.y.end()),
             *std::max_element(q.x.begin(), q.x.end()), *std::max_element(q.y.begin(), q.y.end())}};
    }
}

Box bounds(const Input &in, int n) {
    const Node &m = in.nodes[static_cast<std::size_t>(n)];
    if (m.complement) return kEverywhere;
    if (m.kind == kPrim) return prim_bounds(in.prims[static_cast<std::size_t>(m.prim)]);
    if (m.kind == kMinus) return bounds(in, m.kids[0]);
    Box out = m.kind == kOr ? kNowhere : kEverywhere;
    for (int c : m.kids) {
        const Box x = bounds(in, c);
        for (int k = 0; k < 4; ++k)
            out.b[k] = (k < 2) == (m.kind == kOr) ? std::min(out.b[k], x.b[k])
                                                  : std::max(out.b[k], x.b[k]);
    }
    return out;
}

// grid_windows (segments.py): the box's corners in the pixel frame, widened
// by a pixel, clipped to the grid; an empty box gives an empty window, an
// unbounded one or a singular grid the whole grid.
GridWindow grid_window(const Input &in, const Box &box) {
    const double *g = in.g;
    const double det = g[2] * g[5] - g[3] * g[4];
    const double *x = box.b;
    if (x[2] < x[0] || x[3] < x[1]) return {};
    bool finite = std::isfinite(det) && det != 0.0;
    for (int k = 0; k < 4; ++k) finite = finite && std::isfinite(x[k]);
    if (!finite) return {0, in.ny, 0, in.nx};
    double px[4], py[4];
    const double us[4] = {x[0], x[2], x[2], x[0]}, vs[4] = {x[1], x[1], x[3], x[3]};
    for (int k = 0; k < 4; ++k) {
        const double du = us[k] - g[0], dv = vs[k] - g[1];
        px[k] = (g[5] * du - g[3] * dv) / det, py[k] = (g[2] * dv - g[4] * du) / det;
    }
    const auto clip = [](double v, std::size_t n) {
        return static_cast<std::size_t>(std::min(std::max(v, 0.0), static_cast<double>(n)));
    };
    return {clip(std::floor(*std::min_element(py, py + 4)) - 1, in.ny),
            clip(std::ceil(*std::max_element(py, py + 4)) + 2, in.ny),
            clip(std::floor(*std::min_element(px, px + 4)) - 1, in.nx),
            clip(std::ceil(*std::max_element(px, px + 4)) + 2, in.nx)};
}

// hexagonal_segments(rings, f, gap, centre=(cu, cv), angle, centre_segment,
// missing): ring by ring from axial (k, 0) counter-clockwise; with gap 0
// every vertex from its place on the lattice of vertices, so neighbours
// share theirs bit for bit.
void hexagons(Input &in, int rings, double f, double gap, double cu, double cv, double a,
              bool centre_segment, unsigned missing) {
    std::vector<std::pair<int, int>> cells{{0, 0}};
    const int steps[6][2] = {{-1, 1}, {-1, 0}, {0, -1}, {1, -1}, {1, 0}, {0, 1}};
    for (int k = 1; k <= rings; ++k) {
        int q = k, r = 0;
        for (const auto &s : steps)
            for (int n = 0; n < k; ++n) cells.push_back({q, r}), q += s[0], r += s[1];
    }
    if (!centre_segment) cells.erase(cells.begin());
    const double radius = f / std::sqrt(3.0), pitch = f + gap, h = f / 2.0;
    const double ca = a == 0.0 ? 1.0 : std::cos(a), sa = a == 0.0 ? 0.0 : std::sin(a);
    const auto world = [&](double x, double y, double &u, double &v) {
        u = cu + (ca * x - sa * y), v = cv + (sa * x + ca * y);
    };
    const int offsets[6][2] = {{1, 1}, {0, 2}, {-1, 1}, {-1, -1}, {0, -2}, {1, -1}};
    for (std::size_t k = 0; k < cells.size(); ++k) {
        if (k < 16 && ((missing >> k) & 1u)) continue;
        const int q = cells[k].first, r = cells[k].second;
        std::vector<double> x(6), y(6);
        double uc, vc;
        if (gap == 0.0) {
            for (int m = 0; m < 6; ++m)
                world(h * (2 * q + r + offsets[m][0]), (radius / 2.0) * (3 * r + offsets[m][1]),
                      x[m], y[m]);
            world(h * (2 * q + r), (radius / 2.0) * (3 * r), uc, vc);
        } else {
            const double lx = pitch * (q + r / 2.0), ly = pitch * r * std::sqrt(3.0) / 2.0;
            for (int m = 0; m < 6; ++m) {
                const double t = M_PI / 6 + m * (M_PI / 3);
                world(lx + radius * std::cos(t), ly + radius * std::sin(t), x[m], y[m]);
            }
            world(lx, ly, uc, vc);
        }
        in.segs.push_back(in.leaf(ring_set(x, y)));
        in.centres.push_back(uc), in.centres.push_back(vc);
        in.radii.push_back(radius);
    }
}

// A node of within: op (c & 3: a primitive, a union, an intersection, a
// difference), complement (c >> 2 & 1), a primitive's kind or the number
// of operands (c >> 3).
int decode_within(fuzz::Bytes &b, Input &in, int depth) {
    const std::uint8_t c = b.byte();
    const int op = depth == 3 ? 0 : c & 3;
    Node n;
    n.complement = (c >> 2) & 1;
    if (op == 0) {
        Prim q;
        switch ((c >> 3) % 3) {
        case 0:
            q.kind = kDisk;
            q.p[0] = coord(b), q.p[1] = coord(b), q.p[2] = size(b);
            break;
        case 1:
            q.kind = kHalfPlane;
            for (int k = 0; k < 4; ++k) q.p[k] = coord(b);
            if (q.p[2] == 0.0 && q.p[3] == 0.0) q.p[2] = 1.0;
            break;
        default: {
            const double u1 = coord(b), v1 = coord(b), u2 = coord(b), v2 = coord(b);
            q = band(u1, v1, u2, v2, size(b));
        }
        }
        in.prims.push_back(q);
        n.prim = static_cast<int>(in.prims.size()) - 1;
        return in.add(n);
    }
    n.kind = op == 1 ? kOr : op == 2 ? kAnd : kMinus;
    const int operands = op == 3 ? 2 : 2 + (c >> 3) % 2;
    for (int k = 0; k < operands; ++k) n.kids.push_back(decode_within(b, in, depth + 1));
    return in.add(n);
}

void decode(fuzz::Bytes &b, Input &in) {
    in.ny = 1 + b.count(39), in.nx = 1 + b.count(39);
    const std::uint8_t jb = b.byte();
    // clang-format off
    const double presets[5][4] = {
        {1.0, 0.0, 0.0, 1.0}, {1.0, 0.5, -0.25, 1.25}, {0.8, -0.6, 0.6, 0.8},
        {-1.0, 0.0, 0.0, 1.0}, {1.0, 1.0, 1.0, 1.0},  // the last singular
    };
    // clang-format on
    double J[4];
    for (int k = 0; k < 4; ++k) J[k] = jb % 8 < 5 ? presets[jb % 8][k] : coord(b) / 16.0;
    const double scale = std::ldexp(1.0, -((jb >> 3) & 3));
    for (double &j : J) j *= scale;
    const double ou = coord(b), ov = coord(b);
    const double cx = 0.5 * static_cast<double>(in.nx - 1),
                 cy = 0.5 * static_cast<double>(in.ny - 1);
    in.g[0] = ou - (J[0] * cx + J[1] * cy), in.g[1] = ov - (J[2] * cx + J[3] * cy);
    std::copy(J, J + 4, in.g + 2);

    const std::uint8_t lb = b.byte();
    in.layout = lb & 1;
    if (in.layout) {
        const int rings = 1 + ((lb >> 1) & 1);
        const bool centre_segment = (lb >> 2) & 1;
        double f = size(b), gap = (lb >> 3) & 1 ? 0.0 : size(b);
        if (f == 0.0) f = 1.0;
        const double a = coord(b), cu = coord(b), cv = coord(b);
        const unsigned missing = b.byte() | unsigned{b.byte()} << 8;
        hexagons(in, rings, f, gap, cu, cv, a, centre_segment, missing);
    } else {
        for (std::size_t n = b.count(6); n > 0; --n) {
            const std::uint8_t kb = b.byte();
            const double uc = coord(b), vc = coord(b), r = size(b);
            if (kb & 1) {
                Prim q;
                q.kind = kDisk;
                q.p[0] = uc, q.p[1] = vc, q.p[2] = r;
                in.segs.push_back(in.leaf(q));
            } else {
                in.segs.push_back(in.leaf(regular(uc, vc, r, 3 + (kb >> 1) % 6, coord(b))));
            }
            in.centres.push_back(uc), in.centres.push_back(vc);
            in.radii.push_back(r > 0.0 ? r : 1.0);
        }
    }
    if (b.byte() & 1) in.within = decode_within(b, in, 0);
    in.extra[0] = b.count(in.ny), in.extra[1] = b.count(in.ny);
    in.extra[2] = b.count(in.nx), in.extra[3] = b.count(in.nx);
}

void check_range(const std::vector<double> &v, const char *what) {
    for (double f : v)
        if (!(f >= 0.0 && f <= 1.0)) fuzz::fail(what);
}

// A shape's coverage on the whole grid, between guards, its scratch garbage.
std::vector<double> whole(const Input &in, const Shape &s, const ArcRows *arcs) {
    const double *g = in.g;
    const PolygonAffine a(s, g[0], g[1], g[2], g[3], g[4], g[5], in.ny, in.nx, arcs);
    const std::size_t n = in.ny * in.nx;
    std::vector<double> out(n + 2 * G, kGuard);
    std::vector<unsigned char> scratch(a.scratch_bytes(), 0xFF);
    a.rows(0, in.ny, out.data() + G, scratch.data());
    for (std::size_t k = 0; k < G; ++k)
        if (!fuzz::same_bits(out[k], kGuard) || !fuzz::same_bits(out[n + G + k], kGuard))
            fuzz::fail("rows wrote outside out");
    std::vector<double> f(out.begin() + G, out.end() - G);
    check_range(f, "a fraction outside [0, 1] or NaN");
    return f;
}

// One row as the binding makes it: window_coverage, then window_nonzeros
// into arrays of exactly its count between guards. Checked against the
// whole grid's bits (cover); `own`: w is the shape's window, outside which
// the whole grid must be 0.
struct Row {
    std::vector<std::int64_t> index;
    std::vector<double> value;
};

Row check_window(const Input &in, const Shape &s, const std::vector<double> &cover,
                 const GridWindow &w, bool own, WindowScratch &sc, const ArcRows *arcs) {
    // A segment's own window: the worker's scratch as the last row left it,
    // the sweep's turned to garbage, the values to guards (which a value
    // the window misses keeps). Other windows: fresh scratch, which the
    // kernel sizes to the byte, so that ASan sees a write past either.
    if (own) {
        if (!sc.sweep.empty())
            std::memset(static_cast<void *>(sc.sweep.data()), 0xFF,
                        sc.sweep.size() * sizeof(std::max_align_t));
        std::fill(sc.values.begin(), sc.values.end(), kGuard);
    } else {
        sc = WindowScratch();
    }
    const std::size_t count = window_coverage(s, in.g, in.ny, in.nx, w, sc, arcs);
    if (count > w.size()) fuzz::fail("more non-zeros than the window's pixels");
    std::size_t nonzero = 0;
    if (!w.empty()) {
        if (sc.values.size() != w.size()) fuzz::fail("the window's values are not its size");
        for (std::size_t i = w.i0, k = 0; i < w.i1; ++i)
            for (std::size_t j = w.j0; j < w.j1; ++j, ++k) {
                if (!fuzz::same_bits(sc.values[k], cover[i * in.nx + j]))
                    fuzz::fail("a window's value differs from the whole grid's");
                nonzero += sc.values[k] != 0.0;
            }
    }
    if (count != nonzero) fuzz::fail("window_coverage miscounts its non-zeros");
    if (own)
        for (std::size_t i = 0; i < in.ny; ++i)
            for (std::size_t j = 0; j < in.nx; ++j)
                if (!(i >= w.i0 && i < w.i1 && j >= w.j0 && j < w.j1) &&
                    !(std::fabs(cover[i * in.nx + j]) <= kResidue))
                    fuzz::fail("a pixel outside the segment's window is not 0");
    std::vector<std::int64_t> index(count + 2 * G, -7);
    std::vector<double> value(count + 2 * G, kGuard);
    window_nonzeros(w, in.nx, sc, index.data() + G, value.data() + G);
    for (std::size_t k = 0; k < G; ++k)
        if (index[k] != -7 || index[count + G + k] != -7 || !fuzz::same_bits(value[k], kGuard) ||
            !fuzz::same_bits(value[count + G + k], kGuard))
            fuzz::fail("window_nonzeros wrote outside its arrays");
    Row row{std::vector<std::int64_t>(index.begin() + G, index.end() - G),
            std::vector<double>(value.begin() + G, value.end() - G)};
    std::size_t e = 0;
    for (std::size_t p = 0; p < cover.size(); ++p) {
        if (cover[p] == 0.0) continue;
        const std::size_t i = p / in.nx, j = p % in.nx;
        if (!(i >= w.i0 && i < w.i1 && j >= w.j0 && j < w.j1)) continue;
        if (e == count || row.index[e] != static_cast<std::int64_t>(p) ||
            !fuzz::same_bits(row.value[e], cover[p]))
            fuzz::fail("window_nonzeros' entries are not the window's non-zeros in order");
        ++e;
    }
    if (e != count) fuzz::fail("window_nonzeros wrote more entries than non-zeros");
    return row;
}

// Disjoint segments: hexagons (gaps >= 0), or circumcircles apart.
bool disjoint(const Input &in) {
    if (in.layout) return true;
    const std::size_t K = in.segs.size();
    for (std::size_t a = 0; a < K; ++a)
        for (std::size_t c = a + 1; c < K; ++c) {
            const double d = std::hypot(in.centres[2 * a] - in.centres[2 * c],
                                        in.centres[2 * a + 1] - in.centres[2 * c + 1]);
            if (!(d > (in.radii[a] + in.radii[c]) * (1.0 + 1e-9))) return false;
        }
    return true;
}

// ---------------------------------------------------------------------------
// The phase.
//
// The bound. Let e = 2^-53, and for an entry of row k at pixel (i, j),
// whose row's first entry is at (i0, j0), the exact value
//   f(i, j) = a0 + bx s (U - cu) + cy s (V - cv),  U = g0 + g2 j + g3 i,
//   V = g1 + g4 j + g5 i,
// and its scale A(i, j) = |a0| + |bx| s (|g0| + |g2| j + |g3| i + |cu|)
// + |cy| s (|g1| + |g4| j + |g5| i + |cv|), |a0| standing for the sum of
// the magnitudes of the coefficients of 1 (should a monomial come twice),
// and so for bx and cy. A plain
// evaluation rounds u = g0 + g2 j + g3 i (3 roundings of terms of U's
// scale), x = (u - cu) s (2 more), then a0 + bx x + cy y (3): within
// 9 e A(i, j) of f (gamma_n <= 1.01 n e here; a fused multiply-add only
// drops roundings). The general path sums c_m (x^a y^b) with x^0 = 1 and
// the zero x^2 term exact: the same. The fast path evaluates f at (i0, j0)
// that way (9 e A0), rounds di and dj in 3 operations each (3 e of
// s (|bx g3| + |cy g5|) and s (|bx g2| + |cy g4|)), and adds
// di (i - i0) + dj (j' - j0) + dj (j - j'), j' the run's first column, in
// 3 products and 3 sums of magnitudes up to 3 A0 + 2 A: since
// |i - i0| <= i + i0 and |j' - j0| + (j - j') <= j + j0, the increments'
// terms are bounded by A + A0. In all within (9 + 6 + 6 * 5) e (A + A0)
// < 48 e (A + A0). A pixel's sum over its n entries, each w val rounded
// and added to out from 0, is within gamma_n sum |w val| <= 1.01 n e sum
// |w| 5 (A + A0) of the exact sum of the rounded terms. Two results
// differ by at most the sum of both: per pixel
//   (96 + 12 n) e sum over its entries |w| (A + A0),
// and 1e-300 for roundings near the subnormals (calm values keep products
// far above them).

struct Phase {
    std::vector<std::int64_t> indptr, indices;
    std::vector<double> data, poly, centres, inv_r;
    std::vector<std::int64_t> ex, ey;
    std::size_t K() const { return inv_r.size(); }
    std::size_t M() const { return ex.size(); }
};

// Runs segment_phase as the binding does once it has checked the sizes:
// every array its own block of its size (ASan sees a read beside it), out
// between guards, from 0.
bool run_phase(const Phase &ph, const Input &in, bool affine, std::vector<double> &out) {
    const std::size_t n = in.ny * in.nx;
    const auto block = [](const auto &v) {
        using T = typename std::decay_t<decltype(v)>::value_type;
        return std::vector<T>(v.begin(), v.end());  // capacity == size
    };
    const auto indptr = block(ph.indptr), indices = block(ph.indices), ex = block(ph.ex),
               ey = block(ph.ey);
    const auto data = block(ph.data), poly = block(ph.poly), centres = block(ph.centres),
               inv_r = block(ph.inv_r);
    std::vector<double> u(n), v(n);
    for (std::size_t i = 0; i < in.ny; ++i)
        for (std::size_t j = 0; j < in.nx; ++j) {
            const double x = static_cast<double>(j), y = static_cast<double>(i);
            u[i * in.nx + j] = in.g[0] + in.g[2] * x + in.g[3] * y;
            v[i * in.nx + j] = in.g[1] + in.g[4] * x + in.g[5] * y;
        }
    PixelCentres at;
    at.nx = in.nx, at.pixels = n;
    if (affine)
        at.g = in.g;
    else
        at.u = u.data(), at.v = v.data();
    const SparseRows S{indptr.data(), indices.data(), data.data(), ph.K()};
    const SegmentTerms t{poly.data(), ex.data(), ey.data(), ph.M(), centres.data(), inv_r.data()};
    std::vector<double> buf(n + 2 * G, kGuard);
    std::fill(buf.begin() + G, buf.end() - G, 0.0);
    const bool ok = segment_phase(S, t, at, buf.data() + G);
    for (std::size_t k = 0; k < G; ++k)
        if (!fuzz::same_bits(buf[k], kGuard) || !fuzz::same_bits(buf[n + G + k], kGuard))
            fuzz::fail("segment_phase wrote outside out");
    out.assign(buf.begin() + G, buf.end() - G);
    return ok;
}

// Well formed as segment_phase requires, decided apart from it.
bool well_formed(const Phase &ph, std::size_t pixels) {
    const std::size_t K = ph.K();
    if (ph.indptr[0] < 0) return false;
    for (std::size_t k = 0; k < K; ++k)
        if (ph.indptr[k + 1] < ph.indptr[k]) return false;
    for (std::int64_t e = ph.indptr[0]; e < ph.indptr[K]; ++e) {
        const std::int64_t p = ph.indices[static_cast<std::size_t>(e)];
        if (p < 0 || static_cast<std::size_t>(p) >= pixels) return false;
    }
    for (std::size_t m = 0; m < ph.M(); ++m)
        if (ph.ex[m] < 0 || ph.ex[m] > 64 || ph.ey[m] < 0 || ph.ey[m] > 64) return false;
    return true;
}

// The plain evaluation of a linear polynomial (a0, bx, cy per row), and
// the bound above, per pixel.
void plain_linear(const Phase &ph, const Input &in, std::vector<double> &out,
                  std::vector<double> &bound) {
    const std::size_t n = in.ny * in.nx, K = ph.K(), M = ph.M();
    const double *g = in.g;
    out.assign(n, 0.0);
    std::vector<double> mag(n, 0.0), count(n, 0.0);
    for (std::size_t k = 0; k < K; ++k) {
        // The coefficients of 1, x and y, and the sums of their magnitudes
        // (for a monomial given twice).
        double a0 = 0.0, bx = 0.0, cy = 0.0, ma = 0.0, mx = 0.0, my = 0.0;
        for (std::size_t m = 0; m < M; ++m) {
            const double c = ph.poly[k * M + m];
            (ph.ex[m] ? bx : ph.ey[m] ? cy : a0) += c;
            (ph.ex[m] ? mx : ph.ey[m] ? my : ma) += std::fabs(c);
        }
        const double cu = ph.centres[2 * k], cv = ph.centres[2 * k + 1], s = ph.inv_r[k];
        const auto scale = [&](std::int64_t p) {
            const double i = static_cast<double>(p / static_cast<std::int64_t>(in.nx)),
                         j = static_cast<double>(p % static_cast<std::int64_t>(in.nx));
            return ma +
                   mx * s *
                       (std::fabs(g[0]) + std::fabs(g[2]) * j + std::fabs(g[3]) * i +
                        std::fabs(cu)) +
                   my * s *
                       (std::fabs(g[1]) + std::fabs(g[4]) * j + std::fabs(g[5]) * i +
                        std::fabs(cv));
        };
        const std::int64_t e0 = ph.indptr[k], e1 = ph.indptr[k + 1];
        if (e0 == e1) continue;
        const double A0 = scale(ph.indices[static_cast<std::size_t>(e0)]);
        for (std::int64_t e = e0; e < e1; ++e) {
            const std::int64_t p = ph.indices[static_cast<std::size_t>(e)];
            const double j = static_cast<double>(p % static_cast<std::int64_t>(in.nx)),
                         i = static_cast<double>(p / static_cast<std::int64_t>(in.nx));
            const double u = g[0] + g[2] * j + g[3] * i, v = g[1] + g[4] * j + g[5] * i;
            const double x = (u - cu) * s, y = (v - cv) * s;
            const double w = ph.data[static_cast<std::size_t>(e)];
            out[static_cast<std::size_t>(p)] += w * (a0 + bx * x + cy * y);
            mag[static_cast<std::size_t>(p)] += std::fabs(w) * (scale(p) + A0);
            count[static_cast<std::size_t>(p)] += 1.0;
        }
    }
    bound.resize(n);
    for (std::size_t p = 0; p < n; ++p)
        bound[p] = (96.0 + 12.0 * count[p]) * 0x1p-53 * mag[p] + 1e-300;
}

void check_close(const std::vector<double> &a, const std::vector<double> &b,
                 const std::vector<double> &bound, const char *what) {
    for (std::size_t p = 0; p < a.size(); ++p)
        if (!(std::fabs(a[p] - b[p]) <= bound[p])) fuzz::fail(what);
}

void check_phase(fuzz::Bytes &b, const Input &in, const std::vector<Row> &rows) {
    Phase ph;
    const std::size_t K = rows.size(), n = in.ny * in.nx;
    ph.indptr.push_back(0);
    for (const Row &r : rows) {
        ph.indices.insert(ph.indices.end(), r.index.begin(), r.index.end());
        ph.data.insert(ph.data.end(), r.value.begin(), r.value.end());
        ph.indptr.push_back(static_cast<std::int64_t>(ph.indices.size()));
    }
    ph.centres = in.centres;
    for (double r : in.radii) ph.inv_r.push_back(1.0 / r);
    // Monomials: J <= 3 Noll terms' (1; x; y), or up to 6 of degree <= 4.
    const std::uint8_t mb = b.byte();
    const bool linear = !(mb & 8);
    if (linear) {
        const std::pair<int, int> lin[3] = {{0, 0}, {0, 1}, {1, 0}};
        for (int m = 0; m < 1 + (mb & 3) % 3; ++m)
            ph.ex.push_back(lin[m].first), ph.ey.push_back(lin[m].second);
    } else {
        for (int m = 0; m < 1 + (mb & 7) % 6; ++m) {
            const std::uint8_t e = b.byte();
            ph.ex.push_back(e % 5), ph.ey.push_back((e / 5) % 5);
        }
    }
    for (std::size_t k = 0; k < K * ph.M(); ++k) ph.poly.push_back(coord(b));
    // A malformation (mb >> 4): 1 an index at the grid's end, 2 at -1, 3
    // huge, 4 two entries of a row swapped, 5 a pixel twice in a row, 6
    // indptr[0] < 0, 7 indptr decreasing, 8 an exponent of -1, 9 of 65, 10
    // of 64 (the largest taken). Each keeps what the binding checks (the
    // arrays' sizes, indptr[K] <= their entries), so that the rows reach
    // the kernel.
    const int bad = mb >> 4;
    const std::size_t nnz = ph.indices.size();
    const std::size_t at = nnz ? b.byte() % nnz : 0;
    // The row holding entry `at`, and whether it has an entry before it.
    std::size_t row = 0;
    while (row + 1 < K && ph.indptr[row + 1] <= static_cast<std::int64_t>(at)) ++row;
    const bool prev = nnz && static_cast<std::int64_t>(at) > ph.indptr[row];
    bool distinct = true;  // no pixel twice in a row
    switch (bad) {
    case 1:
        if (nnz) ph.indices[at] = static_cast<std::int64_t>(n);
        break;
    case 2:
        if (nnz) ph.indices[at] = -1;
        break;
    case 3:
        if (nnz) ph.indices[at] = std::numeric_limits<std::int64_t>::max() - 1;
        break;
    case 4:
        if (prev)
            std::swap(ph.indices[at], ph.indices[at - 1]), std::swap(ph.data[at], ph.data[at - 1]);
        break;
    case 5:
        if (prev) ph.indices[at] = ph.indices[at - 1], distinct = false;
        break;
    case 6:
        ph.indptr[0] = -1;
        break;
    case 7:
        if (K >= 2) ph.indptr[1 + at % (K - 1)] = ph.indptr[K] + 1;
        break;
    case 8:
    case 9:
    case 10:
        ((at & 1) ? ph.ex : ph.ey).back() = bad == 8 ? -1 : bad == 9 ? 65 : 64;
        break;
    default:
        break;
    }
    const bool want = well_formed(ph, n);
    bool fast_path = true;  // every monomial of degree <= 1: the kernel's linear path
    for (std::size_t m = 0; m < ph.M(); ++m) fast_path = fast_path && ph.ex[m] + ph.ey[m] <= 1;
    std::vector<double> fast, fast_uv;
    if (run_phase(ph, in, true, fast) != want || run_phase(ph, in, false, fast_uv) != want)
        fuzz::fail("segment_phase's verdict on the rows is wrong");
    if (!want) return;
    if (fast_path) {
        // The general path: the same polynomial with a zero x^2 term.
        Phase general = ph;
        general.ex.push_back(2), general.ey.push_back(0);
        general.poly.clear();
        for (std::size_t k = 0; k < K; ++k) {
            general.poly.insert(general.poly.end(), ph.poly.begin() + k * ph.M(),
                                ph.poly.begin() + (k + 1) * ph.M());
            general.poly.push_back(0.0);
        }
        std::vector<double> slow, slow_uv, plain, bound;
        run_phase(general, in, true, slow);
        run_phase(general, in, false, slow_uv);
        plain_linear(ph, in, plain, bound);
        check_close(fast, plain, bound, "the phase's fast path strays from a plain evaluation");
        check_close(fast, slow, bound, "the phase's fast path strays from its general path");
        check_close(fast_uv, slow_uv, bound,
                    "the phase on pixel arrays strays from its general path");
        check_close(fast, fast_uv, bound, "the phase on the grid strays from pixel arrays");
        check_close(slow, plain, bound, "the phase's general path strays from a plain evaluation");
    } else if (distinct) {
        // Each row's entries reversed: every pixel gets the same terms in the
        // same order of rows.
        Phase rev = ph;
        for (std::size_t k = 0; k < K; ++k)
            std::reverse(rev.indices.begin() + ph.indptr[k],
                         rev.indices.begin() + ph.indptr[k + 1]),
                std::reverse(rev.data.begin() + ph.indptr[k], rev.data.begin() + ph.indptr[k + 1]);
        std::vector<double> back;
        run_phase(rev, in, true, back);
        for (std::size_t p = 0; p < n; ++p)
            if (!fuzz::same_bits(back[p], fast[p]))
                fuzz::fail("the phase's general path depends on the order of a row's entries");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    fuzz::Bytes b(data, size);
    Input in;
    decode(b, in);
    const std::size_t K = in.segs.size();

    // Programs: each segment, within, seg & within composed, the union.
    std::vector<Program> own(K), composed(K);
    Program common;
    if (in.within >= 0) program(in, in.within, common);
    std::vector<int> merged_ok(K, 0);
    for (std::size_t k = 0; k < K; ++k) {
        program(in, in.segs[k], own[k]);
        if (in.within < 0) continue;
        Node both;
        both.kind = kAnd;
        both.kids = {in.segs[k], in.within};
        in.nodes.push_back(both);
        program(in, static_cast<int>(in.nodes.size()) - 1, composed[k]);
        in.nodes.pop_back();
        // The package merges a segment that shares no primitive with within.
        merged_ok[k] = composed[k].s.prims.size() == common.s.prims.size() + 1;
    }
    const Node &wn = in.within >= 0 ? in.nodes[static_cast<std::size_t>(in.within)] : Node();
    const bool flatten = in.within >= 0 && wn.kind == kAnd && !wn.complement;
    std::unique_ptr<ArcRows> arcs;
    if (in.within >= 0) {
        const double *g = in.g;
        arcs.reset(new ArcRows(common.view(), g[0], g[1], g[2], g[3], g[4], g[5], in.ny, in.nx));
    }
    const Box wbox = in.within >= 0 ? bounds(in, in.within) : kEverywhere;
    const GridWindow extra{in.extra[0], in.extra[1], in.extra[2], in.extra[3]};

    WindowScratch sc;
    std::vector<Row> rows(K);
    std::vector<double> sum(in.ny * in.nx, 0.0);
    for (std::size_t k = 0; k < K; ++k) {
        Box box = bounds(in, in.segs[k]);
        // The segment alone.
        const std::vector<double> alone = whole(in, own[k].view(), nullptr);
        rows[k] = check_window(in, own[k].view(), alone, grid_window(in, box), true, sc, nullptr);
        check_window(in, own[k].view(), alone, extra, false, sc, nullptr);
        if (in.within < 0) continue;
        for (int q = 0; q < 2; ++q) box.b[q] = std::max(box.b[q], wbox.b[q]);
        for (int q = 2; q < 4; ++q) box.b[q] = std::min(box.b[q], wbox.b[q]);
        const GridWindow w = grid_window(in, box);
        const std::vector<double> cover = whole(in, composed[k].view(), nullptr);
        if (!merged_ok[k]) {
            rows[k] = check_window(in, composed[k].view(), cover, w, true, sc, nullptr);
        } else {
            ShapeStore m;
            if (!merge_and(own[k].view(), common.view(), flatten, m))
                fuzz::fail("merge_and refused a segment of one primitive");
            const ShapeStore &e = composed[k].s;
            bool same = m.op == e.op && m.parent == e.parent && m.leaf == e.leaf &&
                        m.negated == e.negated && m.prims.size() == e.prims.size();
            for (std::size_t p = 0; same && p < m.prims.size(); ++p)
                same = m.prims[p].kind == e.prims[p].kind &&
                       std::memcmp(m.prims[p].p, e.prims[p].p, sizeof m.prims[p].p) == 0 &&
                       m.prims[p].rings.x == e.prims[p].rings.x &&
                       m.prims[p].rings.start == e.prims[p].rings.start &&
                       m.prims[p].rings.count == e.prims[p].rings.count;
            if (!same) fuzz::fail("merge_and does not lay seg & within out as the package does");
            const std::vector<double> fast = whole(in, m.view(), arcs.get());
            for (std::size_t p = 0; p < cover.size(); ++p)
                if (!fuzz::same_bits(fast[p], cover[p]))
                    fuzz::fail("merge_and's shape with within's arcs differs from seg & within");
            rows[k] = check_window(in, m.view(), cover, w, true, sc, arcs.get());
            check_window(in, m.view(), cover, extra, false, sc, arcs.get());
        }
        for (std::size_t e = 0; e < rows[k].index.size(); ++e)
            sum[static_cast<std::size_t>(rows[k].index[e])] += rows[k].value[e];
    }
    if (in.within >= 0 && K >= 2) {
        // A segment that is not one leaf is refused.
        Node two;
        two.kind = kOr;
        two.kids = {in.segs[0], in.segs[1]};
        in.nodes.push_back(two);
        Program u;
        program(in, static_cast<int>(in.nodes.size()) - 1, u);
        ShapeStore m;
        if (merge_and(u.view(), common.view(), flatten, m))
            fuzz::fail("merge_and took a segment of more than one leaf");
        in.nodes.back().kids = in.segs;
        if (disjoint(in)) {
            Node both;
            both.kind = kAnd;
            both.kids = {static_cast<int>(in.nodes.size()) - 1, in.within};
            in.nodes.push_back(both);
            Program un;
            program(in, static_cast<int>(in.nodes.size()) - 1, un);
            const std::vector<double> cover = whole(in, un.view(), nullptr);
            for (std::size_t p = 0; p < cover.size(); ++p)
                if (!(std::fabs(sum[p] - cover[p]) <= kSumTol))
                    fuzz::fail("disjoint segments' column sums differ from their union's coverage");
        }
    }
    check_phase(b, in, rows);
    return 0;
}
