// The raw module's kernels for fenwok._core: src/fenwok.cpp compiled once
// more, without its module definition, behind the pointer forms of
// shared.h.
#define FENWOK_NO_MODULE
#include "fenwok.cpp"

#include "core/disk.h"
#include "core/shared.h"

namespace fenwok_core {

// An n of 0 returns before any array is read; stream matters only to the SIMD loop, since the
// scalar one ignores it.
void pixel_frac_shared(const double edge[4], const double *const in[8], double *out, std::size_t n,
                       bool stream) {
    ::pixel_frac_shared_run(edge, in, out, n, stream);
}

// With an edge per pixel, only the Jacobian's inverse can be kept while the Jacobian repeats, not
// the unit pair.
void pixel_frac_each(const double *const in[12], double *out, std::size_t n, bool stream) {
    ::pixel_frac_each_run(in, out, n, stream);
}

void enclosed_circle(const double disk[3], const double *const in[8], double *out, std::size_t n,
                     bool stream) {
    ::enclosed_circle_run(disk, in, out, n, stream);
}

void enclosed_strut(const double strut[9], const double *const in[8], double *out, std::size_t n,
                    bool stream) {
    ::enclosed_strut_run(strut, in, out, n, stream);
}

// A std::bad_alloc while row 3 collects its crossings passes through with *rows_done at 3, rows 0
// to 2 being complete.
void poly_grid_contains(const double *poly_x, const double *poly_y, std::size_t n_vert,
                        const double *grid_x, std::size_t nx, const double *grid_y, std::size_t ny,
                        unsigned char *out, std::size_t *rows_done) {
    ::poly_grid_contains_run(poly_x, poly_y, n_vert, grid_x, nx, grid_y, ny, out, rows_done);
}

#ifdef FENWOK_TARGET_CONTROL
// The leading :: is needed: unqualified, the name would find this wrapper and recurse.
std::vector<std::pair<std::string, std::int64_t>> simd_targets() { return ::simd_targets(); }
void use_simd_target(std::int64_t bits) {
    ::use_simd_target(bits);
    // Comes second because an unknown target throws above, which leaves the disk setting as it
    // was.
    disk_use_scalar(bits == 0);
}
#endif

}  // namespace fenwok_core
