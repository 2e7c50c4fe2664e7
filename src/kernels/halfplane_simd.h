// The SIMD loops of the half-plane and tangent kernels (halfplane-inl.h),
// each behind Highway's dispatch to the best target of the CPU, and the
// rule that sends an array form to its scalar loop instead. Without Highway
// (FENWOK_HAVE_HWY unset) only the rule exists, and it always says scalar.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kernels/tangent.h"
#include "kernels/targets.h"

namespace fenwok {

// True when an input array overlaps out without being out itself: a vector
// loop would then read elements that it has already written, so the scalar
// loop, which keeps the element-by-element order, runs instead.
inline bool overlaps(const double *in, const double *out, std::size_t n) {
    const std::uintptr_t a = reinterpret_cast<std::uintptr_t>(in);
    const std::uintptr_t o = reinterpret_cast<std::uintptr_t>(out);
    const std::uintptr_t bytes = n * sizeof(double);
    return a != o && a < o + bytes && o < a + bytes;
}

// True when the k arrays in[] and out must take the scalar loop.
inline bool use_scalar(const double *const *in, std::size_t k, const double *out, std::size_t n) {
#if FENWOK_HAVE_HWY
#ifdef FENWOK_TARGET_CONTROL
    if (scalar_only()) return true;
#endif
    for (std::size_t j = 0; j < k; ++j)
        if (overlaps(in[j], out, n)) return true;
    return false;
#else
    (void)in, (void)k, (void)out, (void)n;
    return true;
#endif
}

#if FENWOK_HAVE_HWY
namespace simd {
// The arguments of the _run forms; n > 0 and no overlap but out == an input.
void pixel_frac_shared(const double edge[4], const double *const in[8], double *out, std::size_t n,
                       bool stream);
void pixel_frac_each(const double *const in[12], double *out, std::size_t n, bool stream);
void enclosed_circle(const double disk[3], const double *const in[8], double *out, std::size_t n,
                     bool stream);
void enclosed_strut(const Strut &strut, const double *const in[8], double *out, std::size_t n,
                    bool stream);
}  // namespace simd
#endif

}  // namespace fenwok
