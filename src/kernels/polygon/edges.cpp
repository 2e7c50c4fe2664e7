// The polygon paths' edges (edges.h): collecting them, and building the
// index by height and the uniform grid.
//
// Map:
//   encloses, collect_edges        the rings' edges
//   RayIndex::build, ::parity      the index by height, a point's parity
//   EdgeGrid::build                the uniform grid of the distorted path

#include "kernels/polygon/edges.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

#include "kernels/orient.h"

namespace fenwok {
namespace polygon {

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

void RayIndex::build(const std::vector<Edge> &edges) {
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
    // lists much longer than the edges, down to one bucket.
    const std::size_t n = edges.size();
    index_.build(n, y0_, y1_, std::clamp<std::size_t>(2 * n, 64, std::size_t{1} << 20), 1,
                 8 * n + 4096, true, [&](std::size_t k, double &lo, double &hi) {
                     lo = edges[k].ay, hi = edges[k].by;
                     return true;
                 });
    for (std::size_t b = 0; b < index_.buckets(); ++b)
        std::sort(index_.begin(b), index_.end(b), [&](std::uint32_t p, std::uint32_t q) {
            return minx_[p] < minx_[q] || (minx_[p] == minx_[q] && p < q);
        });
}

bool RayIndex::parity(double px, double py) const {
    if (!(py > y0_ && py <= y1_)) return false;
    const std::size_t b = index_.bucket(py);
    bool odd = false;
    for (const std::uint32_t *k = index_.begin(b), *z = index_.end(b); k < z; ++k) {
        const std::uint32_t id = *k;
        if (!(minx_[id] < px)) break;
        const Edge &e = edges_[id];
        if (e.ay < py && py <= e.by && orient(e.ax, e.ay, e.bx, e.by, px, py) < 0) odd = !odd;
    }
    return odd;
}

void EdgeGrid::build(const std::vector<Edge> &edges, double qx0, double qy0, double qx1, double qy1,
                     double cell_size, double max_cells) {
    const std::size_t n = edges.size();
    x0 = qx0, y0 = qy0, x1 = qx1, y1 = qy1;
    const double w = qx1 - qx0, h = qy1 - qy0, side = std::max(w, h);
    const double big = std::max(std::max(std::fabs(qx0), std::fabs(qx1)),
                                std::max(std::fabs(qy0), std::fabs(qy1)));
    // Cells well above the coordinates' resolution, at most max_cells.
    cs = cell_size > 0.0 ? cell_size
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

}  // namespace polygon
}  // namespace fenwok
