// Segmented mirrors' sparse rows and their phase (segments.h).
//
// Map:
//   merge_and                          seg & within as one expression
//   window_coverage, window_nonzeros   a row: the window's coverage, its non-zeros
//   segment_phase                      the phase of per-segment polynomials
// The oracles: tests/test_segments.py (rows against coverage of seg & within
// bit for bit, the phase against a direct evaluation of the Zernike terms),
// fuzz/segments.cpp.

#include "kernels/shapes/segments.h"

#include <algorithm>
#include <cstddef>

#include "kernels/shapes/expr.h"

namespace fenwok {

bool merge_and(const Shape &seg, const Shape &within, bool flatten, ShapeStore &out) {
    if (seg.count != 1 || seg.nodes != 1 || seg.op[0] != kLeaf || within.nodes == 0) return false;
    out.prims.clear();
    out.prims.push_back(seg.prims[0]);
    out.prims.insert(out.prims.end(), within.prims, within.prims + within.count);
    out.op = {kIntersection, kLeaf};
    out.parent = {-1, 0};
    out.leaf = {0, 0};
    out.negated = {0, seg.negated[0]};
    // Node k of within becomes node k + 2 (k + 1 with its root left out);
    // its children of the root hang from the new root.
    const std::size_t first = flatten ? 1 : 0;
    const int shift = flatten ? 1 : 2;
    for (std::size_t k = first; k < within.nodes; ++k) {
        out.op.push_back(within.op[k]);
        const int up = within.parent[k];
        out.parent.push_back(up < 0 || (flatten && up == 0) ? 0 : up + shift);
        out.leaf.push_back(within.op[k] == kLeaf ? within.leaf[k] + 1 : 0);
        out.negated.push_back(within.negated[k]);
    }
    return true;
}

std::size_t window_coverage(const Shape &shape, const double g[6], std::size_t ny, std::size_t nx,
                            const GridWindow &w, WindowScratch &s, const ArcRows *arcs) {
    if (w.empty()) return 0;
    const PolygonAffine poly(shape, g[0], g[1], g[2], g[3], g[4], g[5], ny, nx, arcs);
    s.values.resize(w.size());
    s.sweep.resize((poly.scratch_bytes() + sizeof(std::max_align_t) - 1) /
                   sizeof(std::max_align_t));
    poly.window(w.i0, w.i1, w.j0, w.j1, s.values.data(), s.sweep.data());
    return static_cast<std::size_t>(
        w.size() - static_cast<std::size_t>(std::count(s.values.begin(), s.values.end(), 0.0)));
}

void window_nonzeros(const GridWindow &w, std::size_t nx, const WindowScratch &s,
                     std::int64_t *index, double *value) {
    if (w.empty()) return;
    const double *b = s.values.data();
    for (std::size_t i = w.i0; i < w.i1; ++i) {
        const std::int64_t row = static_cast<std::int64_t>(i * nx);
        for (std::size_t j = w.j0; j < w.j1; ++j, ++b)
            if (*b != 0.0) *index++ = row + static_cast<std::int64_t>(j), *value++ = *b;
    }
}

namespace {

// The pixel indices are checked as they are used.
bool well_formed(const SparseRows &S, const SegmentTerms &t) {
    if (S.indptr[0] < 0) return false;
    for (std::size_t k = 0; k < S.rows; ++k)
        if (S.indptr[k + 1] < S.indptr[k]) return false;
    for (std::size_t m = 0; m < t.monomials; ++m)
        if (t.ex[m] < 0 || t.ex[m] > 64 || t.ey[m] < 0 || t.ey[m] > 64) return false;
    return true;
}

// Row i and column j of pixel p, walking a row's ascending pixels: the
// row's first pixel index is tracked, not divided for.
struct RowWalk {
    std::size_t nx;
    std::int64_t i = -1, row_start = 0, row_end = 0;
    void to(std::int64_t p) {
        if (p < row_start || p >= row_end) {
            i = p / static_cast<std::int64_t>(nx);
            row_start = i * static_cast<std::int64_t>(nx);
            row_end = row_start + static_cast<std::int64_t>(nx);
        }
    }
};

}  // namespace

bool segment_phase(const SparseRows &S, const SegmentTerms &t, const PixelCentres &at,
                   double *out) {
    if (!well_formed(S, t)) return false;
    const auto outside = [&](std::int64_t p) {
        return p < 0 || static_cast<std::size_t>(p) >= at.pixels;
    };
    const std::size_t M = t.monomials;
    int degree = 0;  // the highest power of x or y
    bool linear = true;
    for (std::size_t m = 0; m < M; ++m) {
        degree = std::max(degree, static_cast<int>(std::max(t.ex[m], t.ey[m])));
        linear = linear && t.ex[m] + t.ey[m] <= 1;
    }
    std::vector<double> px(static_cast<std::size_t>(degree) + 1),
        py(static_cast<std::size_t>(degree) + 1);
    const double *g = at.g;
    for (std::size_t k = 0; k < S.rows; ++k) {
        const std::int64_t e0 = S.indptr[k], e1 = S.indptr[k + 1];
        if (e0 == e1) continue;
        const double cu = t.centres[2 * k], cv = t.centres[2 * k + 1], s = t.inv_radius[k];
        const double *c = t.poly + k * M;
        const auto centre = [&](std::int64_t p, double &u, double &v, RowWalk &w) {
            if (g) {
                w.to(p);
                const double x = static_cast<double>(p - w.row_start), y = static_cast<double>(w.i);
                u = g[0] + g[2] * x + g[3] * y, v = g[1] + g[4] * x + g[5] * y;
            } else {
                u = at.u[p], v = at.v[p];
            }
        };
        RowWalk walk{at.nx};
        if (linear) {
            // a0 + bx x + cy y: piston, tip and tilt.
            double a0 = 0.0, bx = 0.0, cy = 0.0;
            for (std::size_t m = 0; m < M; ++m) (t.ex[m] ? bx : t.ey[m] ? cy : a0) += c[m];
            if (!g) {
                for (std::int64_t e = e0; e < e1; ++e) {
                    const std::int64_t p = S.indices[e];
                    if (outside(p)) return false;
                    const double x = (at.u[p] - cu) * s, y = (at.v[p] - cv) * s;
                    out[p] += S.data[e] * (a0 + bx * x + cy * y);
                }
                continue;
            }
            // On the affine grid the value is affine in (j, i): from the
            // row's first pixel (j0, i0), evaluated as above, it moves by
            // dj per column and di per row. The offsets stay within the
            // segment's window, so the increments are of the size of the
            // terms themselves and add no cancellation.
            const double dj = s * (bx * g[2] + cy * g[4]), di = s * (bx * g[3] + cy * g[5]);
            double u, v;
            const std::int64_t p0 = S.indices[e0];
            if (outside(p0)) return false;
            centre(p0, u, v, walk);
            const double base = a0 + bx * ((u - cu) * s) + cy * ((v - cv) * s);
            const std::int64_t j0 = p0 - walk.row_start, i0 = walk.i;
            double row_base = base;
            // Runs of consecutive pixels of a row: the values step by dj.
            for (std::int64_t e = e0; e < e1;) {
                const std::int64_t p = S.indices[e];
                if (p < walk.row_start || p >= walk.row_end) {
                    if (outside(p)) return false;
                    walk.to(p);
                    row_base = base + di * static_cast<double>(walk.i - i0);
                }
                std::int64_t f = e + 1;
                while (f < e1 && S.indices[f] == S.indices[f - 1] + 1 &&
                       S.indices[f] < walk.row_end)
                    ++f;
                const double v0 = row_base + dj * static_cast<double>(p - walk.row_start - j0);
                double *o = out + p;
                const double *w = S.data + e;
                const std::int64_t n = f - e;
                for (std::int64_t k = 0; k < n; ++k)
                    o[k] += w[k] * (v0 + dj * static_cast<double>(k));
                e = f;
            }
            continue;
        }
        for (std::int64_t e = e0; e < e1; ++e) {
            const std::int64_t p = S.indices[e];
            if (outside(p)) return false;
            double u, v;
            centre(p, u, v, walk);
            const double x = (u - cu) * s, y = (v - cv) * s;
            px[0] = py[0] = 1.0;
            for (int d = 1; d <= degree; ++d) px[d] = px[d - 1] * x, py[d] = py[d - 1] * y;
            double val = 0.0;
            for (std::size_t m = 0; m < M; ++m)
                val += c[m] * (px[static_cast<std::size_t>(t.ex[m])] *
                               py[static_cast<std::size_t>(t.ey[m])]);
            out[p] += S.data[e] * val;
        }
    }
    return true;
}

}  // namespace fenwok
