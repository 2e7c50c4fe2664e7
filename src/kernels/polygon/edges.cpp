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
    // An edge of extent (dx, dy) meets about (|dx| + 2|dy|)/cs + 3 cells.
    const auto est = [&](double c) {
        double e = 0.0;
        for (const Edge &g : edges) e += (std::fabs(g.bx - g.ax) + 2.0 * (g.by - g.ay)) / c + 3.0;
        return e;
    };
    layout(edges.size(), est, qx0, qy0, qx1, qy1, cell_size, max_cells);
    index(edges.size(), [&](std::size_t k, auto &&f) { cells_of(edges[k], f); });
    parities(edges);
    spread_near();
}

void EdgeGrid::parities(const std::vector<Edge> &edges) {
    const std::size_t n = edges.size();
    // Bits 2-3 the same as bits 0-1 for now. (1 | 1 << 2 = 5, 2 | 2 << 2 = 10.)
    cell.assign(gx * gy, 0);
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
            const std::size_t e = first_column_right_of(x);
            if (e > c) std::memset(row + c, odd * 5, e - c), c = e;
            odd ^= 1;
        }
        if (c < gx) std::memset(row + c, odd * 5, gx - c);
        for (std::uint32_t q = row_start[r]; q < row_start[r + 1]; ++q)
            row[busy_col[q]] = 2 | (2 << 2);
    }
}

void EdgeGrid::spread_near() {
    for (std::size_t r = 0; r < gy; ++r)
        for (std::uint32_t q = row_start[r]; q < row_start[r + 1]; ++q) {
            const std::size_t c = busy_col[q];
            if (state(r * gx + c) != 2) continue;
            for (std::size_t rr = r ? r - 1 : 0; rr <= std::min(r + 1, gy - 1); ++rr)
                for (std::size_t cc = c ? c - 1 : 0; cc <= std::min(c + 1, gx - 1); ++cc) {
                    std::uint8_t &b = cell[rr * gx + cc];
                    b = static_cast<std::uint8_t>((b & 3) | (2 << 2));
                }
        }
}

}  // namespace polygon
}  // namespace fenwok
