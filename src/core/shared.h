// The kernels of src/fenwok.cpp, compiled once into the kernel library
// (fenwok_kernels) that both modules link, so that the package's results
// are the raw module's bit for bit. Pointer forms: in[] holds each per-pixel
// input array in the raw function's order, n doubles each; out may be the
// very same array as an input, and any other overlap takes the scalar loop.
// stream: write out with streaming stores (outputs far larger than the
// caches).
#pragma once

#include <cstddef>

namespace fenwok {

// Outputs of at least this many elements (4 MiB) are written with streaming
// stores by the bindings.
constexpr std::size_t kStreamMin = std::size_t{1} << 19;

// edge: u0 v0 nu nv; in: u v x y dudx dudy dvdx dvdy.
void pixel_frac_shared_run(const double edge[4], const double *const in[8], double *out,
                           std::size_t n, bool stream);
// in: u0 v0 nu nv u v x y dudx dudy dvdx dvdy.
void pixel_frac_each_run(const double *const in[12], double *out, std::size_t n, bool stream);
// disk: uc vc radius; in: x y u v dudx dudy dvdx dvdy.
void enclosed_circle_run(const double disk[3], const double *const in[8], double *out,
                         std::size_t n, bool stream);
// strut: diameter u1 v1 nu1 nv1 u2 v2 nu2 nv2; in: x y u v dudx dudy dvdx dvdy.
void enclosed_strut_run(const double strut[9], const double *const in[8], double *out,
                        std::size_t n, bool stream);
// The ny x nx mask of the rows grid_y[0 .. ny); *rows_done counts the rows
// complete so far, so after an exception rows [0, *rows_done) are written
// and the others untouched.
void poly_grid_contains_run(const double *poly_x, const double *poly_y, std::size_t n_vert,
                            const double *grid_x, std::size_t nx, const double *grid_y,
                            std::size_t ny, unsigned char *out, std::size_t *rows_done);

}  // namespace fenwok
