// Placeholder until the exact kernel lands: the disk's share of the pixel
// at its centre (0 or 1), which the tests of the exact kernel reject.
#include "core/disk.h"

namespace fenwok_core {

void disk_frac_run(double uc, double vc, double radius, const double *const px[6], double *out,
                   std::size_t n) {
    for (std::size_t k = 0; k < n; ++k) {
        const double du = px[0][k] - uc, dv = px[1][k] - vc;
        out[k] = du * du + dv * dv <= radius * radius ? 1.0 : 0.0;
    }
}

void ellipse_frac_run(double, double, double, double, double, const double *const[6], double *out,
                      std::size_t n) {
    for (std::size_t k = 0; k < n; ++k) out[k] = 0.0;
}

}  // namespace fenwok_core
