// The polygon paths' edges in the world frame: the rings' edges
// (collect_edges), the index of them by height that gives a point's parity
// under the exact crossing rule (RayIndex), and the uniform grid of them
// that decides most distorted pixels with one look-up (EdgeGrid). The
// definitions of their builds are in edges.cpp.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "kernels/polygon/polygon.h"
#include "kernels/ybuckets.h"

namespace fenwok {
namespace polygon {

struct Edge {
    double ax, ay, bx, by;  // lower end first (ay < by, or ay = by and ax <= bx)
};

// A ring of fewer than three distinct vertices encloses nothing; it is
// dropped rather than left to add rounding to the cells it crosses.
bool encloses(const Rings &rings, std::size_t r);

// The edges of the rings, zero-length ones dropped, each with its lower
// end first so that the two directions of an edge are the same edge.
std::vector<Edge> collect_edges(const Rings &rings);

// Edges by height, for the parity of single points: the index of
// ybuckets.h, each bucket's edges ordered by their smallest x.
class RayIndex {
public:
    void build(const std::vector<Edge> &edges);

    // Odd number of edges crossing the horizontal line through (px, py)
    // strictly left of it, an edge counting where ay < py <= by: the exact
    // form of poly_grid_contains' rule.
    bool parity(double px, double py) const;

private:
    const Edge *edges_ = nullptr;
    double y0_ = 0.0, y1_ = 0.0;
    YBuckets<VectorLists> index_;
    std::vector<double> minx_;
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
               double cell_size, double max_cells);
};

}  // namespace polygon
}  // namespace fenwok
