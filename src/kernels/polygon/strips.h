// What the two polygon paths share to integrate the strips of a row or a
// cell: the sort of the pieces spanning a strip, and the limits of its
// splitting at their crossings.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>

namespace fenwok {
namespace polygon {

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

// The sub-strips of a strip of ns pieces past which the composed shapes'
// sweeps relax crossings (affine.cpp, strip(), says why).
inline std::size_t relaxed_after(std::size_t ns) { return kMaxSplits + ns * ns; }

// The height in (cb, ct) at which two neighbours whose gaps are db at a
// sub-strip's bottom and dt at its top cross, interpolated, where both gaps
// lie beyond kTouch with opposite signs; else ct. Relaxed (steep > 0, the
// steeper one's max(1, |slope|)): beyond kTouch steep at the top, at the
// bottom also beyond 2^-30 |dt|; and a crossing interpolated within 2^-10 of
// the sub-strip above its bottom is split at the middle instead (an arc near
// its rim's extreme moves as the square root of the height, and
// interpolation towards its crossing creeps up by the ratio of the gaps).
inline double crossing_height(double cb, double ct, double db, double dt, double steep) {
    double top = kTouch, bottom = kTouch;
    if (steep > 0.0) {
        top = kTouch * steep;
        bottom = std::max(top, 0x1p-30 * std::fabs(dt));
    }
    if (!((db > bottom && dt < -top) || (db < -bottom && dt > top))) return ct;
    const double x = cb + (ct - cb) * (db / (db - dt));
    return steep > 0.0 && x - cb < 0x1p-10 * (ct - cb) ? cb + 0.5 * (ct - cb) : x;
}

}  // namespace polygon
}  // namespace fenwok
