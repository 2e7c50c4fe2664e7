// The dispatch unit of the polygon paths' streaming stores (stores-inl.h):
// foreach_target.h includes this file once per SIMD target, and the calls
// go to the best one the CPU supports. Without Highway, plain stores.
#include "kernels/polygon/stores.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

#if FENWOK_HAVE_HWY
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "kernels/polygon/stores.cpp"
#include <hwy/foreach_target.h>
#include <hwy/highway.h>

#include "kernels/polygon/stores-inl.h"
#endif

#if !FENWOK_HAVE_HWY || HWY_ONCE
namespace fenwok {
namespace polygon {

#if FENWOK_HAVE_HWY
HWY_EXPORT(StreamCopy);
HWY_EXPORT(StreamFill);

void stream_copy(const double *src, double *dst, std::size_t n) {
    if (n) HWY_DYNAMIC_DISPATCH(StreamCopy)(src, dst, n);
}
void stream_fill(double *dst, std::size_t n, double v) {
    if (n) HWY_DYNAMIC_DISPATCH(StreamFill)(dst, n, v);
}
#else
void stream_copy(const double *src, double *dst, std::size_t n) {
    if (n) std::memcpy(dst, src, n * sizeof(double));
}
void stream_fill(double *dst, std::size_t n, double v) { std::fill(dst, dst + n, v); }
#endif

}  // namespace polygon
}  // namespace fenwok
#endif
