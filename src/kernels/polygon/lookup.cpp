// The dispatch unit of the per-pixel polygon path's look-up (lookup-inl.h):
// foreach_target.h includes this file once per SIMD target, and the calls
// go to the best one the CPU supports. Without Highway it is not built on:
// distorted.cpp decides every pixel by itself.
#include "kernels/polygon/lookup.h"

#if FENWOK_HAVE_HWY
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "kernels/polygon/lookup.cpp"
#include <hwy/foreach_target.h>
#include <hwy/highway.h>

#include "kernels/polygon/lookup-inl.h"

#if HWY_ONCE
namespace fenwok {
namespace polygon {

HWY_EXPORT(DecideCells);

std::size_t decide_cells(const CellLookup &look, const double *const px[6], std::size_t z0,
                         std::size_t len, double *buf, std::uint16_t *undecided) {
    return HWY_DYNAMIC_DISPATCH(DecideCells)(look, px, z0, len, buf, undecided);
}

}  // namespace polygon
}  // namespace fenwok
#endif  // HWY_ONCE
#endif  // FENWOK_HAVE_HWY
