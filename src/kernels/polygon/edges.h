// The polygon paths' edges in the world frame: the rings' edges
// (collect_edges), the index of them by height that gives a point's parity
// under the exact crossing rule (RayIndex), and the uniform grid of them
// that decides most distorted pixels with one look-up (EdgeGrid). The
// definitions of their builds are in edges.cpp.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <new>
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
    // The first column whose centre lies right of x (0 .. gx).
    std::size_t first_column_right_of(double x) const {
        const double t = std::ceil((x - x0) * inv - 0.5);
        return !(t > 0.0) ? 0 : t >= static_cast<double>(gx) ? gx : static_cast<std::size_t>(t);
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

    // The grid of edges with their parities (build), or of any items
    // (layout, index, then the states, then spread_near).
    void build(const std::vector<Edge> &edges, double qx0, double qy0, double qx1, double qy1,
               double cell_size, double max_cells);

    // The cells over box Q: well above the coordinates' resolution, at most
    // max_cells, and coarser while the n items' cell lists (est(cs) entries
    // for cells of side cs) would be long; one cell more on every side.
    template <class Estimate>
    void layout(std::size_t n, Estimate &&est, double qx0, double qy0, double qx1, double qy1,
                double cell_size, double max_cells) {
        x0 = qx0, y0 = qy0, x1 = qx1, y1 = qy1;
        const double w = qx1 - qx0, h = qy1 - qy0, side = std::max(w, h);
        const double big = std::max(std::max(std::fabs(qx0), std::fabs(qx1)),
                                    std::max(std::fabs(qy0), std::fabs(qy1)));
        cs = cell_size > 0.0
                 ? cell_size
                 : side / std::clamp(2.0 * std::sqrt(static_cast<double>(n)), 8.0, 1024.0);
        cs = std::max({cs, side / 4096.0, std::sqrt(w * h / max_cells), 0x1p-30 * big, 0x1p-1000});
        for (;;) {
            const double cells = std::ceil(w / cs + 1.0) * std::ceil(h / cs + 1.0);
            if ((est(cs) <= 16.0 * static_cast<double>(n) + 1048576.0 && cells <= max_cells) ||
                !(cs < side))
                break;
            cs *= 1.25;
        }
        inv = 1.0 / cs;
        gx = static_cast<std::size_t>(std::max(1.0, std::ceil(w * inv))) + 2;
        gy = static_cast<std::size_t>(std::max(1.0, std::ceil(h * inv))) + 2;
        x0 = qx0 - cs, y0 = qy0 - cs;
        x1 = x0 + static_cast<double>(gx) * cs, y1 = y0 + static_cast<double>(gy) * cs;
        // The margin covers the rounding of the items' extents here and of a
        // pixel's bounding box there (a few ulps of the coordinates).
        margin = 0x1p-40 * (big + cs);
        if (gx >= 0xFFFFFFFFu || gy >= 0xFFFFFFFFu) throw std::bad_alloc();
    }

    // The lists of the busy cells: cells_of_item(k, f) calls f(cell) for
    // every cell item k comes near. The (row, column, item) of every such
    // cell are grouped by row (counted, then placed), each row then sorted
    // by column.
    template <class CellsOf>
    void index(std::size_t n, CellsOf &&cells_of_item) {
        struct Hit {
            std::uint32_t col, id;
        };
        std::vector<std::size_t> per_row(gy + 1, 0);
        for (std::size_t k = 0; k < n; ++k)
            cells_of_item(k, [&](std::size_t c) { ++per_row[c / gx + 1]; });
        for (std::size_t r = 0; r < gy; ++r) per_row[r + 1] += per_row[r];
        if (per_row[gy] >= 0xFFFFFFFFu) throw std::bad_alloc();
        std::vector<Hit> hits(per_row[gy]);
        {
            std::vector<std::size_t> at(per_row.begin(), per_row.end() - 1);
            for (std::size_t k = 0; k < n; ++k)
                cells_of_item(k, [&](std::size_t c) {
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
    }

    // The parity of the cells without edges, from the crossings of the rows'
    // centre lines.
    void parities(const std::vector<Edge> &edges);
    // A cell of state 2 makes its eight neighbours near ones too (a user
    // may give a cell with items the state its items leave everywhere).
    void spread_near();
};

}  // namespace polygon
}  // namespace fenwok
