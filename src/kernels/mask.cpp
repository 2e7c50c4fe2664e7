// The polygon mask (mask.h): the scalar reference form and the fast form.
//
// Map:
//   vertical_range, add_crossing, walk_row    a row of the scalar form
//   poly_grid_contains_scalar                 the reference
//   build_index                               the edges by height (fast form)
//   first_above                               a run's end in grid_x
//   poly_grid_contains_run                    the fast form

#include "kernels/mask.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "kernels/config.h"
#include "kernels/targets.h"
#include "kernels/ybuckets.h"

namespace fenwok {
namespace {

using u64 = std::uint64_t;

// Smallest and largest vertex y, fixed before the first row. A NaN after the
// first vertex is never taken; with no vertices the empty range makes every
// ordered row a zero row.
inline void vertical_range(const double *PY, u64 n_vert, double &ymin, double &ymax) {
    ymin = INFINITY;
    ymax = -INFINITY;
    if (n_vert == 0) return;
    ymin = ymax = PY[0];
    for (u64 j = 1; j < n_vert; ++j) {
        const double e = PY[j];
        if (e > ymax) ymax = e;
        if (e < ymin) ymin = e;
    }
}

// If edge j (vertex j to the next, the last back to vertex 0) crosses the row
// at y, insert its crossing into the ascending list xs. The span is half-open,
// (lo, hi], so a horizontal edge never crosses and a vertex on the row counts
// for the edges whose other end is lower; an edge with a NaN y never crosses.
inline void add_crossing(std::vector<double> &xs, const double *PX, const double *PY, u64 n_vert,
                         u64 j, double y) {
    const u64 jb = (j + 1 == n_vert) ? 0 : j + 1;
    const double xa = PX[j], ya = PY[j], xb = PX[jb], yb = PY[jb];
    const double lo = (yb < ya) ? yb : ya;
    const double hi = (yb > ya) ? yb : ya;
    if (!(y > lo && y <= hi)) return;
    const double c = ((y - ya) * (xb - xa)) / (yb - ya) + xa;

    // Lower bound: c goes before any value equal to it; a NaN c never
    // compares greater and goes to the front.
    std::size_t first = 0, count = xs.size();
    while (count > 0) {
        const std::size_t half = count / 2;
        if (c > xs[first + half]) {
            first += half + 1;
            count -= half + 1;
        } else {
            count = half;
        }
    }
    xs.insert(xs.begin() + static_cast<std::ptrdiff_t>(first), c);  // may throw bad_alloc
}

// The byte walk of one row: each point passes every crossing strictly below
// its x (a NaN on either side is never passed), then takes the inside state;
// once every crossing is passed the rest of the row is one fill.
inline void walk_row(unsigned char *R, const double *GX, u64 nx, const std::vector<double> &xs) {
    const std::size_t m = xs.size();
    std::size_t next = 0;
    unsigned char s = 0;
    u64 k = 0;
    for (; k < nx && next < m; ++k) {
        const double gx = GX[k];
        while (next < m && gx > xs[next]) {
            s ^= 1;
            ++next;
        }
        R[k] = s;
    }
    if (k < nx) std::memset(R + k, s, nx - k);
}

}  // namespace

void poly_grid_contains_scalar(const double *PX, const double *PY, u64 n_vert, const double *GX,
                               u64 nx, const double *GY, u64 ny, unsigned char *mask,
                               std::size_t *rows_done) {
    *rows_done = 0;
    double ymin, ymax;
    vertical_range(PY, n_vert, ymin, ymax);

    // Reserved before the first row, so a failure leaves the mask untouched;
    // growth doubles the capacity and happens before any byte of its row.
    std::vector<double> xs;
    xs.reserve(16);

    for (u64 i = 0; i < ny; ++i) {
        *rows_done = i;
        const double y = GY[i];
        unsigned char *R = mask + i * nx;
        if (ymin > y || y > ymax) {
            std::memset(R, 0, nx);
            continue;
        }
        xs.clear();
        for (u64 j = 0; j < n_vert; ++j) add_crossing(xs, PX, PY, n_vert, j, y);
        walk_row(R, GX, nx, xs);
    }
    *rows_done = ny;
}

namespace {

// The fast form
//
// The same crossing lists as poly_grid_contains_scalar, built by the same
// insertions in the same edge order into the same vector (so its growth, the
// only place that can fail, happens at the same moment), with two shortcuts:
//
// - Rows and edges. With many vertices, an index of y buckets lists for each
//   bucket the edges, in edge order, whose span (lo, hi] can meet a row in
//   it; a row tests only its bucket's edges. The bucket of y is
//   floor((y - ymin) * scale), clamped: a monotone function of y, so every
//   y in (lo, hi] falls into a bucket from that of lo to that of hi, and an
//   edge listed in all of those is never missed. Skipping an edge that does
//   not cross changes nothing, so each row's list is exactly the scalar one.
//   The index is optional: it is allocated with malloc, and where that
//   fails, every row tests every edge.
//
// - Runs. The walk passes crossings in list order and never a NaN one. In a
//   list built by lower-bound insertion the values before the first NaN stay
//   ascending (an insertion lands after an element it compared greater than
//   and before one it did not), so with grid_x ascending and free of NaN the
//   walk passes crossing c exactly at the first point with grid_x > c: the
//   row is a run of 0s, a run of 1s, ... with those boundaries, each found
//   by binary search and filled with memset. For any other grid_x the rows
//   take the byte walk.

// The mask's index (ybuckets.h): malloc'd and optional. Built over
// [ymin, ymax] where it pays; false (and no index) where it would not pay
// or cannot be allocated.
bool build_index(YBuckets<MallocLists> &index, const double *PY, u64 n_vert, double lo_y,
                 double hi_y) {
    // Vertex counts up to 2^32 - 1 fit the index; a NaN or infinite range
    // cannot be bucketed.
    if (n_vert < kMaskIndexMinVertices || n_vert > 0xFFFFFFFFu || !std::isfinite(lo_y) ||
        !std::isfinite(hi_y) || !(hi_y > lo_y))
        return false;
    const auto span = [&](std::size_t j, double &lo, double &hi) {
        const double ya = PY[j], yb = PY[(j + 1 == n_vert) ? 0 : j + 1];
        if (!(ya != yb)) return false;  // level, or a NaN end: never crosses
        lo = std::min(ya, yb), hi = std::max(ya, yb);
        return true;
    };
    // Start near one bucket per four vertices and halve, down to 4, while
    // long edges make the index much larger than the polygon.
    return index.build(n_vert, lo_y, hi_y, std::min<u64>(n_vert / 4, 1u << 16), 4, 8 * n_vert,
                       false, span);
}

// The first k in [k0, nx) with GX[k] > c, or nx, for GX ascending and free
// of NaN and GX[k0 - 1] <= c: a guess from the grid's mean spacing, a
// galloping search from there, and a binary search in the bracket found.
// On an evenly spaced grid the guess is within a point or two.
u64 first_above(const double *GX, u64 k0, u64 nx, double c, double g0, double per_point) {
    const double t = (c - g0) * per_point;
    u64 guess = nx;
    if (!(t > static_cast<double>(k0)))
        guess = k0;
    else if (t < static_cast<double>(nx))
        guess = static_cast<u64>(t);
    u64 lo, hi;  // the answer lies in [lo, hi]
    if (guess < nx && !(c < GX[guess])) {
        lo = hi = guess + 1;
        for (u64 step = 1; hi < nx && !(c < GX[hi]); step *= 2) {
            lo = hi + 1;
            hi = std::min(nx, hi + step);
        }
    } else {
        lo = hi = guess;
        for (u64 step = 1; lo > k0 && c < GX[lo - 1]; step *= 2) {
            hi = lo - 1;
            lo = (lo - k0 > step) ? lo - step : k0;
        }
    }
    return static_cast<u64>(std::upper_bound(GX + lo, GX + hi, c) - GX);
}

}  // namespace

void poly_grid_contains_run(const double *PX, const double *PY, std::size_t n_vert,
                            const double *GX, std::size_t nx, const double *GY, std::size_t ny,
                            unsigned char *mask, std::size_t *rows_done) {
#ifdef FENWOK_TARGET_CONTROL
    if (scalar_only())
        return poly_grid_contains_scalar(PX, PY, n_vert, GX, nx, GY, ny, mask, rows_done);
#endif
    *rows_done = 0;
    double ymin, ymax;
    vertical_range(PY, n_vert, ymin, ymax);

    std::vector<double> xs;
    xs.reserve(16);

    // Runs need grid_x ascending and free of NaN (a NaN fails both tests).
    bool runs = nx == 0 || GX[0] == GX[0];
    for (u64 k = 1; runs && k < nx; ++k) runs = GX[k - 1] <= GX[k];
    const double g0 = nx ? GX[0] : 0.0;
    const double per_point = nx > 1 ? static_cast<double>(nx - 1) / (GX[nx - 1] - g0) : 0.0;

    YBuckets<MallocLists> index;
    const bool indexed = ny > 1 && build_index(index, PY, n_vert, ymin, ymax);

    for (u64 i = 0; i < ny; ++i) {
        *rows_done = i;
        const double y = GY[i];
        unsigned char *R = mask + i * nx;
        if (ymin > y || y > ymax) {
            std::memset(R, 0, nx);
            continue;
        }

        xs.clear();
        const std::uint32_t *cand = nullptr, *cand_end = nullptr;
        if (indexed && y == y) {  // a NaN row meets no edge
            const std::size_t b = index.bucket(y);
            cand = index.begin(b);
            cand_end = index.end(b);
        }
        for (u64 t = 0, n_edges = indexed ? static_cast<u64>(cand_end - cand) : n_vert; t < n_edges;
             ++t)
            add_crossing(xs, PX, PY, n_vert, indexed ? cand[t] : t, y);

        if (!runs) {
            walk_row(R, GX, nx, xs);
            continue;
        }
        const std::size_t m = xs.size();
        unsigned char s = 0;
        u64 k = 0;
        for (std::size_t next = 0; next < m && k < nx; ++next) {
            const double c = xs[next];
            if (c != c) break;  // never passed, nor anything after it
            const u64 kb = first_above(GX, k, nx, c, g0, per_point);
            std::memset(R + k, s, kb - k);
            k = kb;
            s ^= 1;
        }
        if (k < nx) std::memset(R + k, s, nx - k);
    }
    *rows_done = ny;
}

}  // namespace fenwok
