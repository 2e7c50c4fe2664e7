// What the two polygon paths share to integrate the strips of a row or a
// cell: the sort of the pieces spanning a strip, and the limits of its
// splitting at their crossings.
#pragma once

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

}  // namespace polygon
}  // namespace fenwok
