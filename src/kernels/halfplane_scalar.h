// The scalar forms of halfplane_kernel.h: the kernel over V = double and
// M = bool (ops_scalar.h), for pixel_frac_1 and clear_of_edge_1
// (halfplane.cpp) and the tangent kernels' _1 forms (tangent.cpp). The SIMD
// loops (halfplane-inl.h) run the same source over vectors.
#pragma once

#include <cfloat>
#include <cmath>

#include "kernels/halfplane.h"
#include "kernels/ops_scalar.h"
#include "kernels/tangent.h"

namespace fenwok {
namespace halfplane_scalar {
using namespace ops_scalar;

#define FK_INLINE inline
#if defined(_MSC_VER) && !defined(__clang__)
#define FK_NOINLINE __declspec(noinline) inline
#else
#define FK_NOINLINE __attribute__((noinline)) inline
#endif
#define FK_LAMBDA
#include "kernels/halfplane_kernel.h"
#undef FK_LAMBDA
#undef FK_NOINLINE
#undef FK_INLINE

}  // namespace halfplane_scalar
}  // namespace fenwok
