// The kernels of the raw module, compiled into fenwok._core from their one
// source (src/fenwok.cpp, by shared.cpp), so that the package's results are
// the raw module's bit for bit. Pointer forms: in[] holds each per-pixel
// input array in the raw function's order, n doubles each; out may be the
// very same array as an input, and any other overlap takes the scalar loop.
// stream: write out with streaming stores (outputs far larger than the
// caches).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace fenwok_core {

// edge: u0 v0 nu nv; in: u v x y dudx dudy dvdx dvdy.
void pixel_frac_shared(const double edge[4], const double *const in[8], double *out, std::size_t n,
                       bool stream);
// in: u0 v0 nu nv u v x y dudx dudy dvdx dvdy.
void pixel_frac_each(const double *const in[12], double *out, std::size_t n, bool stream);
// disk: uc vc radius; in: x y u v dudx dudy dvdx dvdy.
void enclosed_circle(const double disk[3], const double *const in[8], double *out, std::size_t n,
                     bool stream);
// strut: diameter u1 v1 nu1 nv1 u2 v2 nu2 nv2; in: x y u v dudx dudy dvdx dvdy.
void enclosed_strut(const double strut[9], const double *const in[8], double *out, std::size_t n,
                    bool stream);
// The ny x nx mask of the rows grid_y[0 .. ny); *rows_done counts the rows
// complete so far, so after an exception rows [0, *rows_done) are written
// and the others untouched.
void poly_grid_contains(const double *poly_x, const double *poly_y, std::size_t n_vert,
                        const double *grid_x, std::size_t nx, const double *grid_y, std::size_t ny,
                        unsigned char *out, std::size_t *rows_done);

#ifdef FENWOK_TARGET_CONTROL
// Test builds: the SIMD targets compiled in and supported by this CPU, the
// scalar loops last as 0; use_simd_target(0) runs the scalar loops.
std::vector<std::pair<std::string, std::int64_t>> simd_targets();
void use_simd_target(std::int64_t bits);
#endif

}  // namespace fenwok_core
