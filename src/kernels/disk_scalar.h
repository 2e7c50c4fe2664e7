// The scalar reference form of the disk and ellipse kernel: disk_kernel.h
// over double (V = double, M = bool, ops_scalar.h), the single-pixel form frac_1 and the
// exact computation rim_1 that the sort leaves; the out-of-range fallback
// and the loop are in disk_scalar.cpp. The SIMD loops (disk-inl.h) are the
// same sequence of operations lane by lane, and fall back to rim_fallback.
#pragma once

#include <cmath>
#include <cstddef>

#include "kernels/disk_call.h"
#include "kernels/ops_scalar.h"

namespace fenwok {
namespace disk_scalar {
using namespace disk_detail;

using namespace ops_scalar;
#define FK_INLINE inline
#define FK_LAMBDA
#include "kernels/disk_kernel.h"
#undef FK_LAMBDA
#undef FK_INLINE

// The pixel near the rim, from its raw inputs, in range or not.
double rim_fallback(const Call &call, double u, double v, double a, double b, double c, double d);

// The exact computation for a pixel the sort left: in range through
// disk_kernel.h, else the fallback. The SIMD loops do the same lane by lane.
inline double rim_1(const Call &call, double u, double v, double a, double b, double c, double d) {
    const Pixel p =
        call.ellipse ? ellipse_pixel(u, v, a, b, c, d, call) : disk_pixel(u, v, a, b, c, d, call);
    if (!call.extreme && in_range(p, det_of(p))) return rim_frac(p, call.circle);
    return rim_fallback(call, u, v, a, b, c, d);
}

// The single-pixel form: sorted, or computed.
inline double frac_1(const Call &call, double u, double v, double a, double b, double c, double d) {
    if (call.empty) return 0.0;
    V ou, ov, rho, lim_in, lim_out;
    sort_inputs(u, v, a, b, c, d, call, ou, ov, rho);
    sort_limits(rho, call.R, call.margin, lim_in, lim_out);
    M inside, outside;
    sort_px(ou, ov, lim_in, lim_out, inside, outside);
    if (inside) return 1.0;
    if (outside) return 0.0;
    return rim_1(call, u, v, a, b, c, d);
}

// The scalar loop: element k's inputs are read before out[k] is written.
// With one Jacobian (jac), px holds u and v alone.
void run(const Call &call, const double *const px[6], const double *jac, double *out,
         std::size_t n);

}  // namespace disk_scalar
}  // namespace fenwok
