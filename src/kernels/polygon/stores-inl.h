// The polygon paths' streaming stores (stores.h), once per SIMD target (the
// toggle as in kernels/ops-inl.h); stores.cpp is their dispatch unit.
#if defined(FENWOK_KERNELS_POLYGON_STORES_INL_H_) == defined(HWY_TARGET_TOGGLE)
#ifdef FENWOK_KERNELS_POLYGON_STORES_INL_H_
#undef FENWOK_KERNELS_POLYGON_STORES_INL_H_
#else
#define FENWOK_KERNELS_POLYGON_STORES_INL_H_
#endif

#include <hwy/highway.h>

#include <cstddef>

HWY_BEFORE_NAMESPACE();
namespace fenwok {
namespace polygon {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

// Whole vectors streamed (dst is aligned to a cache line, at least a
// vector on every fixed-size target), the rest stored plainly.
void StreamCopy(const double *src, double *dst, std::size_t n) {
    const hn::ScalableTag<double> d;
    const std::size_t N = hn::Lanes(d);
    std::size_t i = 0;
    for (; i + N <= n; i += N) hn::Stream(hn::LoadU(d, src + i), d, dst + i);
    for (; i < n; ++i) dst[i] = src[i];
}

void StreamFill(double *dst, std::size_t n, double v) {
    const hn::ScalableTag<double> d;
    const std::size_t N = hn::Lanes(d);
    const auto vv = hn::Set(d, v);
    std::size_t i = 0;
    for (; i + N <= n; i += N) hn::Stream(vv, d, dst + i);
    for (; i < n; ++i) dst[i] = v;
}

}  // namespace HWY_NAMESPACE
}  // namespace polygon
}  // namespace fenwok
HWY_AFTER_NAMESPACE();

#endif  // FENWOK_KERNELS_POLYGON_STORES_INL_H_
