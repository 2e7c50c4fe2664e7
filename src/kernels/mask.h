// The polygon mask: which points of a rectilinear grid lie inside a
// polygon, by the even-odd rule (a point is inside when an odd number of the
// row's edge crossings lie strictly below its x; points on a left or bottom
// side are outside, on a right or top side inside).
//
// Two forms, byte for byte the same: the scalar reference, and the fast form
// (an index of the edges by height, runs filled by memset), which the
// bindings call. There is no SIMD form. mask.cpp holds both; the oracles are
// tests/reference.py (the scalar form, transcribed), fuzz/poly.cpp (the fast
// form against the scalar one and an independent parity count) and
// tests/test_poly_fast.py.
#pragma once

#include <cstddef>

namespace fenwok {

// Row-major ny x nx mask of the grid points (grid_x[k], grid_y[i]) inside the
// polygon of n_vert vertices (the last joined to the first), by parity of the
// crossings strictly below each point's x. Before it collects the crossings
// of row i it sets *rows_done = i, and at the end *rows_done = ny; so after a
// std::bad_alloc (or length_error) rows [0, *rows_done) are complete and the
// rest untouched.
void poly_grid_contains_scalar(const double *poly_x, const double *poly_y, std::size_t n_vert,
                               const double *grid_x, std::size_t nx, const double *grid_y,
                               std::size_t ny, unsigned char *out, std::size_t *rows_done);

// The same mask, bit for bit, faster (under the test-only target control,
// _use_target(0) makes it the scalar form).
void poly_grid_contains_run(const double *poly_x, const double *poly_y, std::size_t n_vert,
                            const double *grid_x, std::size_t nx, const double *grid_y,
                            std::size_t ny, unsigned char *out, std::size_t *rows_done);

}  // namespace fenwok
