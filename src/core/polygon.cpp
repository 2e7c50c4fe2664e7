// Exact polygon coverage (polygon.h): the even-odd region of a set of
// rings on an affine grid and on pixels of their own.
//
// Even-odd by strips. Between two heights at which no edge starts, ends or
// crosses another, the edges that span the strip keep their order along x,
// and the odd region is what lies between the first and the second, the
// third and the fourth, and so on, after the parity of what lies left of
// them. The area of the odd region in a strip is therefore an alternating
// sum of the areas right of each edge. No edge needs an orientation or a
// splitting beforehand: coincident edges cancel, touching rings need
// nothing, and crossings split a strip where the order of two neighbours
// at its bottom and at its top differ.
//
// Affine grid. The rings are carried into the pixel frame (origin at the
// grid's corner, so that cell j of row i is [j, j+1] x [i, i+1]) and clipped
// to the grid in double-double arithmetic: a Sutherland-Hodgman clip
// against the convex grid keeps every winding number inside it, so the
// even-odd region there is unchanged, and nothing of the rings outside the
// grid costs anything later. Each row then finds its strips among the edge
// pieces that reach into it and accumulates, cell by cell, the signed area
// right of each piece (acc) and the full cover it adds to every cell right
// of it (cov), as exact-area scanline rasterisers do. A cell that no piece
// enters is wholly inside or outside, so the running cover there is an
// integer: it is rounded to 0 or 1 and the run of such cells is filled.
// Rows are independent: a row's bits do not depend on how rows are banded.
//
// Distorted pixels. A uniform grid indexes the edges (world frame). A pixel
// whose bounding box meets only cells without edges takes their parity; the
// others are computed in their own frame, where the pixel is the unit cell:
// the edges of the cells it meets are carried there (double-double) and
// clipped to it, and the strips of the cell are integrated from one point
// of known parity: the pixel centre, or another point of the pixel when an
// edge passes within 2^-40 of it, whose parity comes from the exact
// crossing rule in the world frame. The distance makes the world's answer
// and the cell's geometry agree. (Should every candidate point be that
// close to an edge, the pixel is computed from all the rings, clipped to
// it like the affine grid is.)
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

#include "core/polygon.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <utility>
#include <vector>

#if defined(__SSE2__) && defined(__x86_64__)
#include <emmintrin.h>
#define FENWOK_STREAM_STORES 1
#endif

namespace fenwok_core {
namespace {

// ---------------------------------------------------------------------------
// Double-double arithmetic: hi + lo with |lo| <= ulp(hi)/2, some 106 bits.
// Each operation is a fixed sequence of rounded ones (the product's error
// term comes from Dekker's splitting, not a fused multiply-add), so the
// results are the same on every target.

struct DD {
    double hi, lo;
};

inline DD dd(double a) { return {a, 0.0}; }

inline DD two_sum(double a, double b) {
    const double s = a + b;
    const double bb = s - a;
    return {s, (a - (s - bb)) + (b - bb)};
}

// |a| >= |b|, or a = 0.
inline DD quick_two_sum(double a, double b) {
    const double s = a + b;
    return {s, b - (s - a)};
}

// Veltkamp's split into halves of 26 bits (|a| < 2^996).
inline void split(double a, double &hi, double &lo) {
    const double c = 134217729.0 * a;  // 2^27 + 1
    hi = c - (c - a);
    lo = a - hi;
}

inline DD two_prod(double a, double b) {
    const double p = a * b;
    double ah, al, bh, bl;
    split(a, ah, al);
    split(b, bh, bl);
    return {p, (((ah * bh - p) + ah * bl) + al * bh) + al * bl};
}

inline DD operator+(DD a, DD b) {
    DD s = two_sum(a.hi, b.hi);
    const DD t = two_sum(a.lo, b.lo);
    s.lo += t.hi;
    s = quick_two_sum(s.hi, s.lo);
    s.lo += t.lo;
    return quick_two_sum(s.hi, s.lo);
}
inline DD operator-(DD a) { return {-a.hi, -a.lo}; }
inline DD operator-(DD a, DD b) { return a + (-b); }
inline DD operator*(DD a, DD b) {
    DD p = two_prod(a.hi, b.hi);
    p.lo += a.hi * b.lo + a.lo * b.hi;
    return quick_two_sum(p.hi, p.lo);
}
inline DD operator*(DD a, double b) {
    DD p = two_prod(a.hi, b);
    p.lo += a.lo * b;
    return quick_two_sum(p.hi, p.lo);
}
inline DD operator/(DD a, DD b) {
    const double q1 = a.hi / b.hi;
    DD r = a - b * q1;
    const double q2 = r.hi / b.hi;
    r = r - b * q2;
    const double q3 = r.hi / b.hi;
    return quick_two_sum(q1, q2) + dd(q3);
}
// Exact comparisons of normalised pairs.
inline bool operator<(DD a, DD b) { return a.hi < b.hi || (a.hi == b.hi && a.lo < b.lo); }
inline bool operator<=(DD a, DD b) { return !(b < a); }
inline bool operator==(DD a, DD b) { return a.hi == b.hi && a.lo == b.lo; }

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

inline double clamp01(double x) {
    if (!(x > 0.0)) return 0.0;  // NaN too
    return x < 1.0 ? x : 1.0;
}

// ---------------------------------------------------------------------------
// Exact orientation: the sign of (a - c) x (b - c), +1 when a, b, c turn
// counter-clockwise. The differences are exact as double-double pairs and
// are first scaled by the power of two that brings the largest to about
// 2^500, so that no product underflows (a vertex at 5e-324 beside others of
// size 1 would otherwise lose the whole sign); a floating-point filter
// (Shewchuk's bound for this expression) then decides almost every case, and
// the rest is summed exactly as an expansion.

// Adds b to the nonoverlapping expansion e[0 .. n) (increasing magnitude,
// zero-free) and returns its new length.
inline std::size_t grow(double *e, std::size_t n, double b) {
    double q = b;
    std::size_t m = 0;
    for (std::size_t k = 0; k < n; ++k) {
        const DD s = two_sum(q, e[k]);
        q = s.hi;
        if (s.lo != 0.0) e[m++] = s.lo;
    }
    if (q != 0.0) e[m++] = q;
    return m;
}

int orient(double ax, double ay, double bx, double by, double cx, double cy) {
    DD a1 = two_sum(ax, -cx), b1 = two_sum(by, -cy), a2 = two_sum(ay, -cy), b2 = two_sum(bx, -cx);
    const double big = std::max(std::max(std::fabs(a1.hi), std::fabs(b1.hi)),
                                std::max(std::fabs(a2.hi), std::fabs(b2.hi)));
    if (!(big > 0.0)) return 0;
    auto nonzero = [](double v) { return v != 0.0 ? std::fabs(v) : INFINITY; };
    const double small = std::min(std::min(nonzero(a1.hi), nonzero(b1.hi)),
                                  std::min(nonzero(a2.hi), nonzero(b2.hi)));
    if (small < 0x1p-400 || big > 0x1p400) {
        // Powers of two scale exactly; 2^shift may not exist as a double.
        const int shift = 500 - std::ilogb(big);
        const double s1 = std::ldexp(1.0, shift / 2), s2 = std::ldexp(1.0, shift - shift / 2);
        for (DD *d : {&a1, &b1, &a2, &b2}) d->hi = (d->hi * s1) * s2, d->lo = (d->lo * s1) * s2;
    }
    const double l = a1.hi * b1.hi, r = a2.hi * b2.hi;
    const double det = l - r;
    constexpr double kBound = (3.0 + 16.0 * 0x1p-53) * 0x1p-53;
    const double bound = kBound * (std::fabs(l) + std::fabs(r));
    if (det > bound) return 1;
    if (-det > bound) return -1;
    const double f[4][2] = {{a1.hi, b1.hi}, {a1.hi, b1.lo}, {a1.lo, b1.hi}, {a1.lo, b1.lo}};
    const double g[4][2] = {{a2.hi, b2.hi}, {a2.hi, b2.lo}, {a2.lo, b2.hi}, {a2.lo, b2.lo}};
    double e[16];
    std::size_t n = 0;
    for (int k = 0; k < 4; ++k) {
        const DD p = two_prod(f[k][0], f[k][1]);
        n = grow(e, n, p.lo);
        n = grow(e, n, p.hi);
        const DD q = two_prod(g[k][0], g[k][1]);
        n = grow(e, n, -q.lo);
        n = grow(e, n, -q.hi);
    }
    return n == 0 ? 0 : (e[n - 1] > 0.0 ? 1 : -1);
}

// ---------------------------------------------------------------------------
// Clipping in double-double: a closed ring streamed through the four
// half-planes of a box (Sutherland-Hodgman, one stage per side, each
// passing its output point by point to the next), and a single segment
// clipped to a box (Liang-Barsky). A point where an edge meets a side gets
// that side's coordinate exactly.

struct PD {
    DD x, y;
};

inline const DD &coord(const PD &p, int axis) { return axis ? p.y : p.x; }

// Where the segment a-b meets the line coord(axis) = bound, from its
// endpoints in a fixed order, so that both directions of an edge give the
// same point; the other coordinate stays between the endpoints'.
PD meet(PD a, PD b, int axis, double bound) {
    if (b.x < a.x || (b.x == a.x && b.y < a.y)) std::swap(a, b);
    const DD ca = coord(a, axis), cb = coord(b, axis);
    const DD oa = coord(a, 1 - axis), ob = coord(b, 1 - axis);
    DD o = oa + ((dd(bound) - ca) / (cb - ca)) * (ob - oa);
    const DD lo = oa < ob ? oa : ob, hi = oa < ob ? ob : oa;
    if (o < lo) o = lo;
    if (hi < o) o = hi;
    PD p;
    (axis ? p.y : p.x) = dd(bound);
    (axis ? p.x : p.y) = o;
    return p;
}

// A box [x0, x1] x [y0, y1] that rings are streamed through: push() every
// vertex of a ring, then close(); the clipped ring goes to sink.push() and
// sink.close() in the same way.
template <class Sink>
class BoxClip {
public:
    BoxClip(double x0, double y0, double x1, double y1, Sink &sink) : sink_(sink) {
        const double bound[4] = {x0, x1, y0, y1};
        for (int k = 0; k < 4; ++k) {
            st_[k].axis = k / 2;
            st_[k].bound = bound[k];
            st_[k].ge = (k % 2) == 0;
        }
    }
    void push(const PD &p) { feed(0, p); }
    void close() {
        for (int k = 0; k < 4; ++k) {
            Stage &s = st_[k];
            if (s.started && s.first_in != s.prev_in)
                feed(k + 1, meet(s.prev, s.first, s.axis, s.bound));
            s.started = false;
        }
        sink_.close();
    }

private:
    struct Stage {
        int axis = 0;
        double bound = 0.0;
        bool ge = true, started = false, first_in = false, prev_in = false;
        PD first{}, prev{};
        bool in(const PD &p) const {
            const DD &c = coord(p, axis);
            return ge ? dd(bound) <= c : c <= dd(bound);
        }
    };

    void feed(int k, const PD &p) {
        if (k == 4) {
            sink_.push(p);
            return;
        }
        Stage &s = st_[k];
        const bool in = s.in(p);
        if (!s.started) {
            s.started = true;
            s.first = p;
            s.first_in = in;
        } else if (in != s.prev_in) {
            feed(k + 1, meet(s.prev, p, s.axis, s.bound));
        }
        if (in) feed(k + 1, p);
        s.prev = p;
        s.prev_in = in;
    }

    Stage st_[4];
    Sink &sink_;
};

// The end of a chain of stages: the vertices of each ring, push()ed in turn
// and then close()d, become its edges, Derived::edge(a, b) for each, the
// closing one included.
template <class Derived>
struct RingEdges {
    bool started = false;
    PD first{}, prev{};

    void push(const PD &p) {
        if (started)
            static_cast<Derived *>(this)->edge(prev, p);
        else
            first = p;
        prev = p;
        started = true;
    }
    void close() {
        if (started) static_cast<Derived *>(this)->edge(prev, first);
        started = false;
    }
};

// Clips the segment p0-p1 to [x0, x1] x [y0, y1]; false when nothing is
// left. A piece reduced to a point by rounding stays: it may be where an
// edge crosses a side of the cell (a vertex a few ulps inside it), which the
// parity left of the cell has to see.
bool clip_segment(DD &px0, DD &py0, DD &px1, DD &py1, double x0, double x1, double y0, double y1) {
    DD s_in = dd(0.0), s_out = dd(1.0);
    int in_side = -1, out_side = -1;
    const double bound[4] = {x0, x1, y0, y1};
    for (int k = 0; k < 4; ++k) {
        const DD a = k < 2 ? px0 : py0, b = k < 2 ? px1 : py1;
        const DD B = dd(bound[k]);
        const bool ge = (k % 2) == 0;
        const bool ina = ge ? B <= a : a <= B, inb = ge ? B <= b : b <= B;
        if (ina && inb) continue;
        if (!ina && !inb) return false;
        const DD s = (B - a) / (b - a);
        if (!ina) {
            if (s_in < s) s_in = s, in_side = k;
        } else if (s < s_out) {
            s_out = s, out_side = k;
        }
    }
    if (s_out < s_in) return false;
    const DD dx = px1 - px0, dy = py1 - py0;
    const DD ox = px0, oy = py0;
    if (out_side >= 0) {
        px1 = ox + s_out * dx;
        py1 = oy + s_out * dy;
        (out_side < 2 ? px1 : py1) = dd(bound[out_side]);
    }
    if (in_side >= 0) {
        px0 = ox + s_in * dx;
        py0 = oy + s_in * dy;
        (in_side < 2 ? px0 : py0) = dd(bound[in_side]);
    }
    return true;
}

// A Jacobian scaled by the power of two that brings its largest entry into
// [1, 2), and the determinant of the scaled one, so that no intermediate
// result over- or underflows for coordinates in range. `singular`: of zero
// area, or below 2^-500 relative.
struct Scaled {
    double s = 1.0;     // scale: J1 = s J
    double a, b, c, d;  // J1 = [[a, b], [c, d]]
    DD det{0.0, 0.0};   // det(J1)
    DD inv{0.0, 0.0};   // 1 / det(J1)
    bool singular = true;

    Scaled(double dudx, double dudy, double dvdx, double dvdy)
        : a(dudx), b(dudy), c(dvdx), d(dvdy) {
        const double m =
            std::max(std::max(std::fabs(a), std::fabs(b)), std::max(std::fabs(c), std::fabs(d)));
        if (!(m >= 0x1p-500)) return;
        s = std::ldexp(1.0, -std::ilogb(m));
        a *= s;
        b *= s;
        c *= s;
        d *= s;
        det = two_prod(a, d) - two_prod(b, c);
        singular = !(std::fabs(det.hi) >= 0x1p-500);
        if (!singular) inv = dd(1.0) / det;
    }

    // The pixel-frame offset J^-1 (du, dv) of a world offset.
    void inverse(DD du, DD dv, DD &x, DD &y) const {
        du = du * s;
        dv = dv * s;
        x = (du * d - dv * b) * inv;
        y = (dv * a - du * c) * inv;
    }
};

// ---------------------------------------------------------------------------
// Edges in the world frame and the exact crossing rule.

struct Edge {
    double ax, ay, bx, by;  // lower end first (ay < by, or ay = by and ax <= bx)
};

// A ring of fewer than three distinct vertices encloses nothing; it is
// dropped rather than left to add rounding to the cells it crosses.
bool encloses(const Rings &rings, std::size_t r) {
    const std::size_t b = rings.start[r], e = rings.start[r + 1];
    std::size_t second = e;
    for (std::size_t k = b + 1; k < e; ++k) {
        const bool other = rings.x[k] != rings.x[b] || rings.y[k] != rings.y[b];
        if (second == e) {
            if (other) second = k;
        } else if (other && (rings.x[k] != rings.x[second] || rings.y[k] != rings.y[second])) {
            return true;
        }
    }
    return false;
}

// The edges of the rings, zero-length ones dropped, each with its lower
// end first so that the two directions of an edge are the same edge.
std::vector<Edge> collect_edges(const Rings &rings) {
    std::vector<Edge> edges;
    for (std::size_t r = 0; r < rings.count; ++r) {
        if (!encloses(rings, r)) continue;
        const std::size_t b = rings.start[r], e = rings.start[r + 1];
        for (std::size_t k = b; k < e; ++k) {
            const std::size_t l = k + 1 == e ? b : k + 1;
            Edge g{rings.x[k], rings.y[k], rings.x[l], rings.y[l]};
            if (g.ax == g.bx && g.ay == g.by) continue;
            if (g.by < g.ay || (g.by == g.ay && g.bx < g.ax)) g = {g.bx, g.by, g.ax, g.ay};
            edges.push_back(g);
        }
    }
    if (edges.size() >= 0xFFFFFFFFu) throw std::bad_alloc();
    return edges;
}

// Edges by height, for the parity of single points: bucket b lists the
// edges whose span of heights meets it, ordered by their smallest x.
class RayIndex {
public:
    void build(const std::vector<Edge> &edges) {
        edges_ = edges.data();
        minx_.resize(edges.size());
        if (edges.empty()) return;
        y0_ = edges[0].ay;
        y1_ = edges[0].by;
        for (std::size_t k = 0; k < edges.size(); ++k) {
            const Edge &e = edges[k];
            y0_ = std::min(y0_, e.ay);
            y1_ = std::max(y1_, e.by);
            minx_[k] = std::min(e.ax, e.bx);
        }
        // Start near two buckets per edge; halve while long edges make the
        // lists much longer than the edges.
        const std::size_t n = edges.size();
        buckets_ = std::clamp<std::size_t>(2 * n, 64, std::size_t{1} << 20);
        for (;; buckets_ /= 2) {
            scale_ = y1_ > y0_ ? static_cast<double>(buckets_) / (y1_ - y0_) : 0.0;
            std::size_t total = 0;
            for (const Edge &e : edges) total += bucket(e.by) - bucket(e.ay) + 1;
            if (total <= 8 * n + 4096 || buckets_ == 1) {
                offsets_.assign(buckets_ + 1, 0);
                ids_.resize(total);
                break;
            }
        }
        for (const Edge &e : edges)
            for (std::size_t b = bucket(e.ay), z = bucket(e.by); b <= z; ++b) ++offsets_[b + 1];
        for (std::size_t b = 0; b < buckets_; ++b) offsets_[b + 1] += offsets_[b];
        std::vector<std::uint32_t> fill(offsets_.begin(), offsets_.end() - 1);
        for (std::size_t k = 0; k < n; ++k)
            for (std::size_t b = bucket(edges[k].ay), z = bucket(edges[k].by); b <= z; ++b)
                ids_[fill[b]++] = static_cast<std::uint32_t>(k);
        for (std::size_t b = 0; b < buckets_; ++b)
            std::sort(ids_.begin() + offsets_[b], ids_.begin() + offsets_[b + 1],
                      [&](std::uint32_t p, std::uint32_t q) {
                          return minx_[p] < minx_[q] || (minx_[p] == minx_[q] && p < q);
                      });
    }

    // Odd number of edges crossing the horizontal line through (px, py)
    // strictly left of it, an edge counting where ay < py <= by: the exact
    // form of poly_grid_contains' rule.
    bool parity(double px, double py) const {
        if (!(py > y0_ && py <= y1_)) return false;
        const std::size_t b = bucket(py);
        bool odd = false;
        for (std::uint32_t k = offsets_[b], z = offsets_[b + 1]; k < z; ++k) {
            const std::uint32_t id = ids_[k];
            if (!(minx_[id] < px)) break;
            const Edge &e = edges_[id];
            if (e.ay < py && py <= e.by && orient(e.ax, e.ay, e.bx, e.by, px, py) < 0) odd = !odd;
        }
        return odd;
    }

private:
    std::size_t bucket(double y) const {
        const double t = (y - y0_) * scale_;
        if (!(t >= 0.0)) return 0;
        if (t >= static_cast<double>(buckets_)) return buckets_ - 1;
        return static_cast<std::size_t>(t);
    }

    const Edge *edges_ = nullptr;
    double y0_ = 0.0, y1_ = 0.0, scale_ = 0.0;
    std::size_t buckets_ = 1;
    std::vector<std::uint32_t> offsets_{0, 0}, ids_;
    std::vector<double> minx_;
};

// ---------------------------------------------------------------------------
// Scratch memory carved into aligned arrays; the same sequence of take()
// sizes the block and lays it out.

class Carve {
public:
    explicit Carve(void *base) : base_(static_cast<char *>(base)) {}
    template <class T>
    T *take(std::size_t n) {
        used_ = (used_ + 63) & ~std::size_t{63};
        T *p = base_ ? reinterpret_cast<T *>(base_ + used_) : nullptr;
        used_ += n * sizeof(T);
        return p;
    }
    std::size_t size() const { return used_ + 64; }

private:
    char *base_;
    std::size_t used_ = 0;
};

// Insertion sort of idx[0 .. n) by less(p, q), a total order: the result
// does not depend on the order it starts from, which is the last one, and
// so nearly sorted.
template <class Less>
void insertion_sort(std::uint32_t *idx, std::size_t n, Less less) {
    for (std::size_t k = 1; k < n; ++k) {
        const std::uint32_t v = idx[k];
        std::size_t j = k;
        while (j > 0 && less(v, idx[j - 1])) {
            idx[j] = idx[j - 1];
            --j;
        }
        idx[j] = v;
    }
}

// A strip is split at most this many times at crossings it finds; past it
// (only for pieces that rounding makes cross again and again, within a few
// ulps of each other) the order at its middle stands.
constexpr int kMaxSplits = 64;

// Two pieces closer than this (cells) at a side of a strip meet there, as
// pieces through a common vertex do: their positions differ by rounding
// alone (2 ulps of cell-local coordinates), and splitting the strip next to
// its side would change the area by less than this times its height.
constexpr double kTouch = 0x1p-48;

}  // namespace

// ===========================================================================
// Affine grid

namespace {

// A piece of a clipped ring in the corner pixel frame, ylo < yhi:
// x(Y) = xlo + (Y - ylo) * slope, with xlo = xi + xf and ylo = yi + yf
// split into integers and offsets in [0, 1].
struct Piece {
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
struct Pos {
    std::int64_t c;
    double f;
};

constexpr std::uint32_t kNone = 0xFFFFFFFFu;

// A piece reaching into the current row.
struct Live {
    std::uint32_t id;
    double tlo, thi;  // its span of row-local heights
    Pos b, t;         // x at the bottom and the top of the current strip
    std::int64_t kc;  // sort key b + t: kc + kf, kf in [0, 1)
    double kf;
    std::size_t at_row;  // t was computed at height at_row + at_t
    double at_t;
    bool spanning;  // spans the current strip
};

// The stores of the output rows: streaming (non-temporal) ones for an image
// too large to stay in cache, so that writing a line costs no read of it.
// A row is written from left to right, so the write-combining buffers fill
// whole lines.
struct RowStore {
    bool stream = false;

    void one(double *p, double v) const {
#if FENWOK_STREAM_STORES
        if (stream) {
            long long bits;
            std::memcpy(&bits, &v, sizeof bits);
            _mm_stream_si64(reinterpret_cast<long long *>(p), bits);
            return;
        }
#endif
        *p = v;
    }
    void fill(double *p, std::size_t n, double v) const {
#if FENWOK_STREAM_STORES
        if (stream) {
            double *end = p + n;
            if (p < end && (reinterpret_cast<std::uintptr_t>(p) & 15)) one(p++, v);
            const __m128d vv = _mm_set1_pd(v);
            for (; end - p >= 2; p += 2) _mm_stream_pd(p, vv);
            if (p < end) one(p, v);
            return;
        }
#endif
        std::fill(p, p + n, v);
    }
    // Streaming stores are weakly ordered: make them visible before the
    // band counts as done.
    void done() const {
#if FENWOK_STREAM_STORES
        if (stream) _mm_sfence();
#endif
    }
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
struct Flat {
    std::int64_t row, c0, c1;
};

// Collects the clipped rings as pieces.
struct PieceSink : RingEdges<PieceSink> {
    std::vector<Piece> *pieces;
    std::vector<Flat> *flats;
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
    void mark_rows(const Piece &p) {
        for (std::int64_t r = std::max<std::int64_t>(p.r0, 0); r <= p.r1; ++r) {
            const double y = static_cast<double>(r);
            if (!(y < top)) break;
            const DD yb = r == p.r0 ? p.ylo : dd(y), yt = r == p.r1 ? p.yhi : dd(y + 1.0);
            mark(y, p.xlo + (yb - p.ylo) * p.slope, p.xlo + (yt - p.ylo) * p.slope, 1.0);
        }
    }

    void edge(const PD &p, const PD &q) {
        if (p.y == q.y) return flat(p.y, p.x, q.x);
        const PD &lo = p.y < q.y ? p : q, &hi = p.y < q.y ? q : p;
        if (lo.x == dd(right) && hi.x == dd(right)) return;
        const DD dy = hi.y - lo.y, dx = hi.x - lo.x;
        // A piece this flat covers less than 2^-600 of a cell per cell it
        // crosses (its slope would overflow): flat at both of its ends.
        if (!(dy.hi >= 0x1p-600 * std::max(1.0, std::fabs(dx.hi)))) {
            flat(lo.y, lo.x, hi.x);
            return flat(hi.y, lo.x, hi.x);
        }
        Piece piece{lo.x, lo.y, hi.y, dx / dy, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0, 0, 1.0};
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
    const Scaled &J;
    double u0, v0;
    Next &next;
    void push(const PD &p) {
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
    std::vector<Piece> pieces;  // by ylo
    std::vector<Flat> flats;    // by row
    std::size_t max_live = 0;
    std::vector<Edge> edges;  // kCentres: the point test
    RayIndex ray;

    struct Scratch {
        double *acc, *cov;
        std::uint64_t *mark;         // cells a piece entered
        Live *live;                  // slots
        std::uint32_t *order, *tmp;  // the slots in use, in their last sorted order
        std::uint32_t *free;         // the slots not in use
        std::uint32_t *span;
        double *ev;
    };

    Scratch carve(Carve &c) const {
        Scratch s;
        s.acc = c.take<double>(nx);
        s.cov = c.take<double>(nx);
        s.mark = c.take<std::uint64_t>((nx + 63) / 64);
        s.live = c.take<Live>(max_live);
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
        const Scaled S(dudx, dudy, dvdx, dvdy);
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
                const PD p{dd(rings.x[k]), dd(rings.y[k])};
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
                         [](const Piece &p, const Piece &q) { return p.ylo < q.ylo; });
        std::stable_sort(flats.begin(), flats.end(),
                         [](const Flat &p, const Flat &q) { return p.row < q.row; });

        // The most pieces that reach into one row.
        std::vector<std::int64_t> delta(ny + 1, 0);
        const std::int64_t rows = static_cast<std::int64_t>(ny);
        for (const Piece &p : pieces) {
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
    Pos position(const Piece &p, std::size_t i, double t) const {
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

    static void key(Live &L) {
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
    static void walk(const Scratch &s, double sigma, Pos pb, Pos pt, double tb, double tt) {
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
        Live *live = s.live;
        std::uint32_t *order = s.order;
        const RowStore store{nx * ny >= (std::size_t{1} << 19)};
        std::size_t fnext = static_cast<std::size_t>(
            std::lower_bound(flats.begin(), flats.end(), static_cast<std::int64_t>(i0),
                             [](const Flat &f, std::int64_t r) { return f.row < r; }) -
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
                    Live &L = live[slot];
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
                Live &L = live[order[k]];
                const Piece &p = pieces[L.id];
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
        Live *live = s.live;
        std::uint32_t *span = s.span;
        std::size_t ns = 0;
        for (std::size_t k = 0; k < nlive; ++k) {
            Live &L = live[s.order[k]];
            if (L.tlo <= tb && L.thi >= tt && L.tlo < L.thi) {
                L.b = (L.at_row == i && L.at_t == tb) ? L.t : position(pieces[L.id], i, tb);
                L.spanning = true;
                span[ns++] = s.order[k];
            }
        }
        if (ns == 0) return;
        auto less = [live](std::uint32_t p, std::uint32_t q) {
            const Live &a = live[p], &b = live[q];
            if (a.kc != b.kc) return a.kc < b.kc;
            if (a.kf != b.kf) return a.kf < b.kf;
            return a.id < b.id;
        };
        auto tops = [&](double t) {
            for (std::size_t k = 0; k < ns; ++k) {
                Live &L = live[span[k]];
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
                    const Live &a = live[span[k]], &b = live[span[k + 1]];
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
                const Live &L = live[span[k]];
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
    Carve c(nullptr);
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
        Carve c(scratch);
        return m.raster_rows(i0, i1, out, m.carve(c));
    }
    }
}

// ===========================================================================
// Distorted pixels

namespace {

// A piece in a pixel's own frame, inside the unit cell, t0 <= t1.
struct LPiece {
    double x0, t0, x1, t1;
};

inline double x_at(const LPiece &p, double t) {
    if (t <= p.t0) return p.x0;
    if (t >= p.t1) return p.x1;
    const double x = p.x0 + ((t - p.t0) / (p.t1 - p.t0)) * (p.x1 - p.x0);
    const double lo = std::min(p.x0, p.x1), hi = std::max(p.x0, p.x1);
    return std::clamp(x, lo, hi);
}

struct CellRef {
    double x, t;
    bool parity;
};

struct CellScratch {
    std::uint32_t *ids;
    LPiece *pc;
    double *tog, *ev, *xb, *xt;
    std::uint32_t *span;
};

// Area of the odd region in the unit cell, from its pieces and the parity
// just left of the cell (left of every piece, also of pieces on x = 0),
// which flips at the heights in tog (sorted). With `ref` that parity is
// known up to a constant, fixed by the parity at a point of the cell; else
// it is `base` in the lowest strip. -1 when the point lies in no strip.
double integrate(const LPiece *pc, std::size_t n, const double *tog, std::size_t ntog,
                 const CellRef *ref, bool base, const CellScratch &s) {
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

// Points of the pixel tried as the point of known parity, as offsets from
// its centre in its own frame: the centre, then points in general position
// (no three on a line), away from the sides.
constexpr double kCandidates[][2] = {
    {0.0, 0.0},         {0.1972, -0.1094}, {-0.2453, 0.1618},  {0.0581, 0.2767},
    {-0.0937, -0.2846}, {0.3129, 0.2214},  {-0.3371, -0.0492}, {0.2388, -0.3187},
    {-0.1706, 0.3533},  {0.3642, -0.0271}, {-0.3018, -0.3409}, {0.1213, 0.0447},
    {-0.0384, -0.1358}, {0.2801, 0.3698},  {-0.3766, 0.2883},  {0.0152, -0.3712},
};

// A candidate closer than this to a piece (squared, cell units) is passed
// over: far beyond the error of the pieces (a few ulps) and of the point.
constexpr double kClearance2 = 0x1p-80;

inline double dist2(const LPiece &p, double x, double t) {
    const double dx = p.x1 - p.x0, dt = p.t1 - p.t0;
    const double wx = x - p.x0, wt = t - p.t0;
    const double l2 = dx * dx + dt * dt;
    const double proj = wx * dx + wt * dt;
    if (!(proj > 0.0) || !(l2 > 0.0)) return wx * wx + wt * wt;
    if (proj >= l2) return (x - p.x1) * (x - p.x1) + (t - p.t1) * (t - p.t1);
    const double cr = wx * dt - wt * dx;
    return (cr * cr) / l2;
}

// The pixel's frame: world offsets from the centre to cell coordinates.
struct PixelFrame {
    Scaled J;
    double u, v;
    double R;  // half side of the world box the pieces are first clipped to
    PixelFrame(double u_, double v_, double a, double b, double c, double d, double R_)
        : J(a, b, c, d), u(u_), v(v_), R(R_) {}
    void local(DD du, DD dv, DD &x, DD &t) const {
        J.inverse(du, dv, x, t);
        x = x + dd(0.5);
        t = t + dd(0.5);
    }
};

// The part of an edge in the pixel's cell, false if none: both ends of the
// edge carried into the cell's frame and clipped there, in double-double.
bool edge_piece_exact(const PixelFrame &f, const Edge &e, LPiece &out) {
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
bool edge_piece(const PixelFrame &f, const Edge &e, LPiece &out) {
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
        bool inside = false;
        double x = 0.0, t = 0.0;
    };
    auto end_at = [&](double lam, double wx, double wy) {
        End r;
        const double ax = p[0] + lam * D[0], at = p[1] + lam * D[1];
        constexpr double near = 0x1p-20;
        if (!(ax >= -near && ax <= 1.0 + near && at >= -near && at <= 1.0 + near)) return r;
        DD lx, lt;
        f.local(two_sum(wx, -f.u), two_sum(wy, -f.v), lx, lt);
        r.x = lx.hi, r.t = lt.hi;
        r.inside = r.x >= 0.0 && r.x <= 1.0 && r.t >= 0.0 && r.t <= 1.0;
        return r;
    };
    const double la = -s, lb = 1.0 - s;
    const End A = end_at(la, e.ax, e.ay), B = end_at(lb, e.bx, e.by);
    const double l0 = A.inside ? la : std::max(lo, la), l1 = B.inside ? lb : std::min(hi, lb);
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
        side_point(l0, l0 == la ? -1 : lo_side, x0, t0);
    if (B.inside)
        x1 = B.x, t1 = B.t;
    else
        side_point(l1, l1 == lb ? -1 : hi_side, x1, t1);
    out = {clamp01(x0), clamp01(t0), clamp01(x1), clamp01(t1)};
    if (out.t1 < out.t0) out = {out.x1, out.t1, out.x0, out.t0};
    return true;
}

// The rings clipped to a pixel, for the last resort: pieces inside the
// cell, and the flips of the parity left of them from the ring's path
// along the left side.
struct CellSink : RingEdges<CellSink> {
    LPiece *pc;
    std::size_t n = 0, cap = 0;
    double *tog;
    std::size_t ntog = 0;
    bool base = false, full = false;
    void flip(double t) {
        if (t <= 0.0)
            base = !base;
        else if (t < 1.0) {
            if (ntog < 2 * cap)
                tog[ntog++] = t;
            else
                full = true;
        }
    }
    void edge(const PD &p, const PD &q) {
        const double x0 = clamp01(p.x.hi), t0 = clamp01(p.y.hi), x1 = clamp01(q.x.hi),
                     t1 = clamp01(q.y.hi);
        if (x0 == 0.0 && x1 == 0.0) return flip(t0), flip(t1);
        if (t0 == t1 || (x0 == 1.0 && x1 == 1.0)) return;
        if (n == cap) {
            full = true;
            return;
        }
        pc[n++] = t0 <= t1 ? LPiece{x0, t0, x1, t1} : LPiece{x1, t1, x0, t0};
    }
};

template <class Next>
struct ToCell {
    const PixelFrame &f;
    Next &next;
    void push(const PD &p) {
        PD q;
        f.local(p.x, p.y, q.x, q.y);
        next.push(q);
    }
    void close() { next.close(); }
};

// A uniform grid over a world box Q: the edges that come within a margin of
// each cell, and for a cell that none comes near, the parity it has
// throughout.
struct EdgeGrid {
    double x0 = 0.0, y0 = 0.0, x1 = 0.0, y1 = 0.0, inv = 0.0, cs = 1.0, margin = 0.0;
    std::size_t gx = 1, gy = 1;
    // One byte a cell: bits 0-1 its parity (0 or 1) when no edge comes near
    // it, else 2; bits 2-3 the same for the cell and its eight neighbours
    // together.
    std::vector<std::uint8_t> cell;
    // The cells that edges come near, row by row: row r has the entries
    // row_start[r] .. row_start[r + 1] - 1 of busy_col (their columns,
    // ascending) and busy_off (where their edges begin in ids).
    std::vector<std::uint32_t> row_start, busy_col, busy_off, ids;

    std::uint8_t state(std::size_t k) const { return cell[k] & 3; }
    std::uint8_t near(std::size_t k) const { return cell[k] >> 2; }

    // Calls f(id) for the edges listed in the cells (r, c0 .. c1).
    template <class F>
    void edges_in(std::size_t r, std::size_t c0, std::size_t c1, F &&f) const {
        const std::uint32_t *b = busy_col.data() + row_start[r],
                            *e = busy_col.data() + row_start[r + 1];
        for (const std::uint32_t *q = std::lower_bound(b, e, static_cast<std::uint32_t>(c0));
             q != e && *q <= c1; ++q) {
            const std::size_t k = static_cast<std::size_t>(q - busy_col.data());
            for (std::uint32_t z = busy_off[k]; z < busy_off[k + 1]; ++z) f(ids[z]);
        }
    }

    std::size_t col(double x) const {
        const double t = (x - x0) * inv;
        if (!(t >= 0.0)) return 0;
        if (t >= static_cast<double>(gx)) return gx - 1;
        return static_cast<std::size_t>(t);
    }
    std::size_t row(double y) const {
        const double t = (y - y0) * inv;
        if (!(t >= 0.0)) return 0;
        if (t >= static_cast<double>(gy)) return gy - 1;
        return static_cast<std::size_t>(t);
    }

    // Calls f(cell) for every cell edge e comes within the margin of. What
    // lies beyond the grid counts as in its outer ring of cells (below it as
    // in its first row, left of it as in its first column...), so that a
    // cell of that ring without edges has none beyond it either.
    template <class F>
    void cells_of(const Edge &e, F &&f) const {
        const double m = margin;
        const std::size_t r0 = row(e.ay - m), r1 = row(e.by + m);
        const double xl = std::min(e.ax, e.bx), xh = std::max(e.ax, e.bx);
        for (std::size_t r = r0; r <= r1; ++r) {
            double lo = xl, hi = xh;
            if (e.by > e.ay) {
                // The edge's x over the row's heights (with the margin).
                const double ya =
                    r == 0 ? e.ay : std::max(e.ay, y0 + static_cast<double>(r) * cs - m);
                const double yb =
                    r + 1 == gy ? e.by : std::min(e.by, y0 + static_cast<double>(r + 1) * cs + m);
                if (ya > yb) continue;
                // The factors stay in [0, 1]: a slope would overflow for an
                // edge of subnormal height.
                const double dx = e.bx - e.ax, dy = e.by - e.ay;
                const double xa = std::clamp(e.ax + ((ya - e.ay) / dy) * dx, xl, xh);
                const double xb = std::clamp(e.ax + ((yb - e.ay) / dy) * dx, xl, xh);
                lo = std::min(xa, xb), hi = std::max(xa, xb);
            }
            for (std::size_t c = col(lo - m), z = col(hi + m); c <= z; ++c) f(r * gx + c);
        }
    }

    void build(const std::vector<Edge> &edges, double qx0, double qy0, double qx1, double qy1,
               double cell_size, double max_cells) {
        const std::size_t n = edges.size();
        x0 = qx0, y0 = qy0, x1 = qx1, y1 = qy1;
        const double w = qx1 - qx0, h = qy1 - qy0, side = std::max(w, h);
        const double big = std::max(std::max(std::fabs(qx0), std::fabs(qx1)),
                                    std::max(std::fabs(qy0), std::fabs(qy1)));
        // Cells well above the coordinates' resolution, at most max_cells.
        cs = cell_size > 0.0
                 ? cell_size
                 : side / std::clamp(2.0 * std::sqrt(static_cast<double>(n)), 8.0, 1024.0);
        cs = std::max({cs, side / 4096.0, std::sqrt(w * h / max_cells), 0x1p-30 * big, 0x1p-1000});
        // Coarser while the cells' edge lists would be long: an edge of
        // extent (dx, dy) meets about (|dx| + 2|dy|)/cs + 3 cells.
        for (;;) {
            double est = 0.0;
            for (const Edge &e : edges)
                est += (std::fabs(e.bx - e.ax) + 2.0 * (e.by - e.ay)) / cs + 3.0;
            const double cells = std::ceil(w / cs + 1.0) * std::ceil(h / cs + 1.0);
            if ((est <= 16.0 * static_cast<double>(n) + 1048576.0 && cells <= max_cells) ||
                !(cs < side))
                break;
            cs *= 1.25;
        }
        // One cell more on every side, without edges.
        inv = 1.0 / cs;
        gx = static_cast<std::size_t>(std::max(1.0, std::ceil(w * inv))) + 2;
        gy = static_cast<std::size_t>(std::max(1.0, std::ceil(h * inv))) + 2;
        x0 = qx0 - cs, y0 = qy0 - cs;
        x1 = x0 + static_cast<double>(gx) * cs, y1 = y0 + static_cast<double>(gy) * cs;
        // The margin covers the rounding of the edges' extents here and of a
        // pixel's bounding box there (a few ulps of the coordinates).
        margin = 0x1p-40 * (big + cs);
        const std::size_t cells = gx * gy;
        if (gx >= 0xFFFFFFFFu || gy >= 0xFFFFFFFFu) throw std::bad_alloc();
        // The (row, column, edge) of every cell an edge comes near, grouped by
        // row (counted, then placed), each row then sorted by column.
        struct Hit {
            std::uint32_t col, id;
        };
        std::vector<std::size_t> per_row(gy + 1, 0);
        for (const Edge &e : edges) cells_of(e, [&](std::size_t k) { ++per_row[k / gx + 1]; });
        for (std::size_t r = 0; r < gy; ++r) per_row[r + 1] += per_row[r];
        if (per_row[gy] >= 0xFFFFFFFFu) throw std::bad_alloc();
        std::vector<Hit> hits(per_row[gy]);
        {
            std::vector<std::size_t> at(per_row.begin(), per_row.end() - 1);
            for (std::size_t k = 0; k < n; ++k)
                cells_of(edges[k], [&](std::size_t c) {
                    hits[at[c / gx]++] = {static_cast<std::uint32_t>(c % gx),
                                          static_cast<std::uint32_t>(k)};
                });
        }
        row_start.assign(gy + 1, 0);
        ids.resize(hits.size());
        busy_off.clear();
        busy_col.clear();
        for (std::size_t r = 0; r < gy; ++r) {
            Hit *b = hits.data() + per_row[r], *e = hits.data() + per_row[r + 1];
            std::sort(b, e, [](const Hit &p, const Hit &q) {
                return p.col < q.col || (p.col == q.col && p.id < q.id);
            });
            row_start[r] = static_cast<std::uint32_t>(busy_col.size());
            for (Hit *h = b; h != e; ++h) {
                if (h == b || h->col != h[-1].col) {
                    busy_col.push_back(h->col);
                    busy_off.push_back(static_cast<std::uint32_t>(h - hits.data()));
                }
                ids[static_cast<std::size_t>(h - hits.data())] = h->id;
            }
        }
        row_start[gy] = static_cast<std::uint32_t>(busy_col.size());
        busy_off.push_back(static_cast<std::uint32_t>(hits.size()));
        hits = {};
        // The parity of the cells without edges, at their centres, from the
        // crossings of the row's centre line (edges sorted by their lower
        // end); bits 2-3 the same for now. (1 | 1 << 2 = 5, 2 | 2 << 2 = 10.)
        cell.assign(cells, 0);
        std::vector<std::uint32_t> order(n);
        for (std::size_t k = 0; k < n; ++k) order[k] = static_cast<std::uint32_t>(k);
        std::sort(order.begin(), order.end(),
                  [&](std::uint32_t p, std::uint32_t q) { return edges[p].ay < edges[q].ay; });
        std::vector<std::uint32_t> active;
        std::vector<double> xs;
        std::size_t next = 0;
        for (std::size_t r = 0; r < gy; ++r) {
            const double yc = y0 + (static_cast<double>(r) + 0.5) * cs;
            for (; next < n && edges[order[next]].ay < yc; ++next) active.push_back(order[next]);
            xs.clear();
            std::size_t wa = 0;
            for (std::uint32_t id : active) {
                const Edge &e = edges[id];
                if (e.by < yc) continue;
                active[wa++] = id;
                xs.push_back(e.ax + ((yc - e.ay) / (e.by - e.ay)) * (e.bx - e.ax));
            }
            active.resize(wa);
            std::sort(xs.begin(), xs.end());
            // Runs of one parity from crossing to crossing. Each crossing
            // lies on an edge, in a cell with edges, so where the rounding
            // of its column could matter the cell's own mark replaces it.
            std::uint8_t *row = cell.data() + r * gx;
            std::size_t c = 0;
            int odd = 0;
            for (double x : xs) {
                const double t =
                    std::ceil((x - x0) * inv - 0.5);  // the first column centred right of x
                const std::size_t e = !(t > 0.0)                     ? 0
                                      : t >= static_cast<double>(gx) ? gx
                                                                     : static_cast<std::size_t>(t);
                if (e > c) std::memset(row + c, odd * 5, e - c), c = e;
                odd ^= 1;
            }
            if (c < gx) std::memset(row + c, odd * 5, gx - c);
            for (std::uint32_t q = row_start[r]; q < row_start[r + 1]; ++q)
                row[busy_col[q]] = 2 | (2 << 2);
        }
        // A cell with edges makes its eight neighbours near ones too.
        for (std::size_t r = 0; r < gy; ++r)
            for (std::uint32_t q = row_start[r]; q < row_start[r + 1]; ++q) {
                const std::size_t c = busy_col[q];
                for (std::size_t rr = r ? r - 1 : 0; rr <= std::min(r + 1, gy - 1); ++rr)
                    for (std::size_t cc = c ? c - 1 : 0; cc <= std::min(c + 1, gx - 1); ++cc) {
                        std::uint8_t &b = cell[rr * gx + cc];
                        b = static_cast<std::uint8_t>((b & 3) | (2 << 2));
                    }
            }
    }
};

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

    CellScratch carve(Carve &c) const {
        const std::size_t cap = edges.size() + 8;
        CellScratch s;
        s.ids = c.take<std::uint32_t>(cap);
        s.pc = c.take<LPiece>(cap);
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
            const CellRef ref{rx, rt, ray.parity(Ru, Rv)};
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
    Carve c(nullptr);
    impl_->carve(c);
    return c.size();
}

void PolygonDistorted::frac(const double *const px[6], double *out, std::size_t n,
                            void *scratch) const {
    Carve c(scratch);
    const CellScratch s = impl_->carve(c);
    const Impl &m = *impl_;
    const double *U = px[0], *V = px[1], *A = px[2], *B = px[3], *C = px[4], *D = px[5];
    std::size_t k = 0;
#if FENWOK_STREAM_STORES
    // Two pixels at a time through the one look-up (SSE2, in every x86-64),
    // with the tests and rules of pixel_fast, so that a pixel gets the same
    // bits whichever way it goes: a non-finite Jacobian entry fails the size
    // test (NaN compares false), a non-finite centre the test of its cell
    // position. Blocks of pixels go through a buffer: the pairs decided
    // there, then the pixels left undecided one by one (their inputs
    // intact, as nothing of the block is written yet), then the block to
    // out, with streaming stores for a large output, which cost no read of
    // it.
    if (!m.edges.empty() && m.check == 0) {
        constexpr std::size_t kBlock = 256;
        alignas(16) double buf[kBlock];
        std::uint16_t undecided[kBlock];
        const bool stream =
            n >= (std::size_t{1} << 17) && !(reinterpret_cast<std::uintptr_t>(out) & 7);
        if (stream && (reinterpret_cast<std::uintptr_t>(out) & 15)) {
            out[0] = m.pixel(U[0], V[0], A[0], B[0], C[0], D[0], s);
            k = 1;
        }
        static const double kState[2] = {0.0, 1.0};
        // 2 hx = |a| + |b| against 2 small (exact doubling).
        const __m128d small2 = _mm_set1_pd(2.0 * m.small), sign = _mm_set1_pd(-0.0);
        const __m128d gx0 = _mm_set1_pd(m.grid.x0), gy0 = _mm_set1_pd(m.grid.y0),
                      inv = _mm_set1_pd(m.grid.inv);
        // Centres beyond the grid take the index of its nearest outer cell,
        // in whose neighbourhood they lie (what lies beyond the grid counts
        // in its outer cells).
        const __m128d zero = _mm_setzero_pd();
        const __m128d xmax = _mm_set1_pd(static_cast<double>(m.grid.gx) - 0.5);
        const __m128d ymax = _mm_set1_pd(static_cast<double>(m.grid.gy) - 0.5);
        const __m128d gxn = _mm_set1_pd(static_cast<double>(m.grid.gx)),
                      gyn = _mm_set1_pd(static_cast<double>(m.grid.gy));
        const bool grid_all = m.grid_all;
        const std::uint8_t *cell = m.grid.cell.data();
        const std::size_t gx = m.grid.gx;
        while (k + 2 <= n) {
            const std::size_t len = std::min(kBlock, (n - k) & ~std::size_t{1});
            std::size_t nu = 0;
            for (std::size_t q = 0; q < len; q += 2) {
                const std::size_t z = k + q;
                const __m128d u = _mm_loadu_pd(U + z), v = _mm_loadu_pd(V + z),
                              a = _mm_loadu_pd(A + z), b = _mm_loadu_pd(B + z),
                              cc = _mm_loadu_pd(C + z), d = _mm_loadu_pd(D + z);
                const __m128d hx2 = _mm_add_pd(_mm_andnot_pd(sign, a), _mm_andnot_pd(sign, b));
                const __m128d hy2 = _mm_add_pd(_mm_andnot_pd(sign, cc), _mm_andnot_pd(sign, d));
                const __m128d tx = _mm_mul_pd(_mm_sub_pd(u, gx0), inv),
                              ty = _mm_mul_pd(_mm_sub_pd(v, gy0), inv);
                // Finite sizes that fit, finite indices (x - x is 0 for a
                // finite x, NaN otherwise).
                const __m128d ok = _mm_and_pd(
                    _mm_and_pd(_mm_cmple_pd(hx2, small2), _mm_cmple_pd(hy2, small2)),
                    _mm_cmpeq_pd(_mm_add_pd(_mm_sub_pd(tx, tx), _mm_sub_pd(ty, ty)), zero));
                if (_mm_movemask_pd(ok) == 3) {
                    const __m128i ix = _mm_cvttpd_epi32(_mm_min_pd(_mm_max_pd(tx, zero), xmax));
                    const __m128i iy = _mm_cvttpd_epi32(_mm_min_pd(_mm_max_pd(ty, zero), ymax));
                    unsigned s0 = cell[static_cast<std::size_t>(_mm_cvtsi128_si32(iy)) * gx +
                                       static_cast<std::size_t>(_mm_cvtsi128_si32(ix))];
                    unsigned s1 =
                        cell[static_cast<std::size_t>(_mm_cvtsi128_si32(_mm_shuffle_epi32(iy, 1))) *
                                 gx +
                             static_cast<std::size_t>(_mm_cvtsi128_si32(_mm_shuffle_epi32(ix, 1)))];
                    if (grid_all) {  // beyond the grid: beyond every edge by more than a cell
                        const int out_of = _mm_movemask_pd(
                            _mm_or_pd(_mm_or_pd(_mm_cmplt_pd(tx, zero), _mm_cmpge_pd(tx, gxn)),
                                      _mm_or_pd(_mm_cmplt_pd(ty, zero), _mm_cmpge_pd(ty, gyn))));
                        if (out_of & 1) s0 = 0;
                        if (out_of & 2) s1 = 0;
                    }
                    if ((s0 | s1) < 8) {  // near: 2 in bits 2-3
                        _mm_store_pd(buf + q, _mm_set_pd(kState[s1 >> 2], kState[s0 >> 2]));
                        continue;
                    }
                }
                undecided[nu++] = static_cast<std::uint16_t>(q);
                undecided[nu++] = static_cast<std::uint16_t>(q + 1);
            }
            for (std::size_t w = 0; w < nu; ++w) {
                const std::size_t z = k + undecided[w];
                buf[undecided[w]] = m.pixel(U[z], V[z], A[z], B[z], C[z], D[z], s);
            }
            if (stream)
                for (std::size_t q = 0; q < len; q += 2)
                    _mm_stream_pd(out + k + q, _mm_load_pd(buf + q));
            else
                std::memcpy(out + k, buf, len * sizeof(double));
            k += len;
        }
        if (stream) _mm_sfence();
    }
#endif
    for (; k < n; ++k) out[k] = m.pixel(U[k], V[k], A[k], B[k], C[k], D[k], s);
}

}  // namespace fenwok_core
