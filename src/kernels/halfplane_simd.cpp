// The dispatch unit of the half-plane and tangent kernels' SIMD loops
// (halfplane-inl.h): foreach_target.h includes this file once per SIMD target
// compiled in (SSE2 ... AVX-512 on x86, NEON/SVE on ARM), each pass
// compiling the loops for its target; HWY_EXPORT then keeps a table of every
// target's copy, and HWY_DYNAMIC_DISPATCH calls the best one the running CPU
// supports (chosen at the first call). Built without Highway
// (FENWOK_HAVE_HWY unset), the array forms are the scalar loops and this
// file is empty.
#include "kernels/halfplane_simd.h"

#if FENWOK_HAVE_HWY

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "kernels/halfplane_simd.cpp"
#include <hwy/foreach_target.h>  // the passes over the targets
#include <hwy/highway.h>

#include "kernels/halfplane-inl.h"

#if HWY_ONCE
namespace fenwok {
namespace simd {

HWY_EXPORT(pixel_frac_shared_simd);
HWY_EXPORT(pixel_frac_each_simd);
HWY_EXPORT(enclosed_circle_simd);
HWY_EXPORT(enclosed_strut_simd);

void pixel_frac_shared(const double edge[4], const double *const in[8], double *out, std::size_t n,
                       bool stream) {
    HWY_DYNAMIC_DISPATCH(pixel_frac_shared_simd)(edge, in, out, n, stream);
}

void pixel_frac_each(const double *const in[12], double *out, std::size_t n, bool stream) {
    HWY_DYNAMIC_DISPATCH(pixel_frac_each_simd)(in, out, n, stream);
}

void enclosed_circle(const double disk[3], const double *const in[8], double *out, std::size_t n,
                     bool stream) {
    HWY_DYNAMIC_DISPATCH(enclosed_circle_simd)(disk, in, out, n, stream);
}

void enclosed_strut(const Strut &strut, const double *const in[8], double *out, std::size_t n,
                    bool stream) {
    HWY_DYNAMIC_DISPATCH(enclosed_strut_simd)(strut, in, out, n, stream);
}

}  // namespace simd
}  // namespace fenwok
#endif  // HWY_ONCE
#endif  // FENWOK_HAVE_HWY
