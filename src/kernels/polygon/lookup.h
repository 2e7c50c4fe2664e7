// The per-pixel polygon path's look-up, a vector of pixels at a time
// (lookup-inl.h, dispatched to the best target of the CPU by lookup.cpp):
// the tests and rules of PolygonDistorted's pixel_fast (distorted.cpp), so
// that a pixel gets the same bits whichever way it goes.
#pragma once

#include <cstddef>
#include <cstdint>

namespace fenwok {
namespace polygon {

// The edge grid as the look-up reads it.
struct CellLookup {
    double small2;       // 2 small: pixels with |a| + |b| and |c| + |d| up to it fit one look-up
    double x0, y0, inv;  // cell (tx, ty) = ((u - x0) inv, (v - y0) inv)
    std::size_t gx, gy;
    const std::uint8_t
        *cell;      // bits 2-3: the cell and its neighbours' parity, 2 if an edge is near
    bool grid_all;  // the grid's box holds every edge: beyond it is 0
};

// The pixels z0 .. z0 + len - 1 of px (u v a b c d): buf[q] for the pixel
// z0 + q that the look-up decides, and the offsets q of the others, in
// order, in undecided[]; returns their count. Reads px alone.
std::size_t decide_cells(const CellLookup &look, const double *const px[6], std::size_t z0,
                         std::size_t len, double *buf, std::uint16_t *undecided);

}  // namespace polygon
}  // namespace fenwok
