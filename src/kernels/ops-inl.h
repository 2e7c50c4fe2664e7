// The vocabulary of the kernels written once over a vector type
// (ops_scalar.h lists it) for Highway vectors of doubles, once per SIMD
// target, in fenwok::simd::HWY_NAMESPACE; and FENWOK_KERNEL, the attributes
// of a loop's kernel lambda.
//
// Highway's include-guard toggle: a dispatch unit (a .cpp that sets
// HWY_TARGET_INCLUDE and includes foreach_target.h) compiles this header
// once per target, each time with HWY_TARGET_TOGGLE flipped, so the guard
// below lets every pass in and still stops a second inclusion in one pass.
#if defined(FENWOK_KERNELS_OPS_INL_H_) == defined(HWY_TARGET_TOGGLE)
#ifdef FENWOK_KERNELS_OPS_INL_H_
#undef FENWOK_KERNELS_OPS_INL_H_
#else
#define FENWOK_KERNELS_OPS_INL_H_
#endif

#include <hwy/highway.h>

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "kernels/dd.h"

// The attributes of a loop's kernel lambda: the target's instructions
// (HWY_ATTR expands in each pass to its own), and inlined at every position
// of a step, where the inliner would keep one out-of-line copy of a large
// kernel and call it for every vector.
#ifndef FENWOK_KERNEL
#if defined(_MSC_VER) && !defined(__clang__)
#define FENWOK_KERNEL HWY_ATTR [[msvc::forceinline]]
#else
#define FENWOK_KERNEL HWY_ATTR __attribute__((always_inline))
#endif
#endif

HWY_BEFORE_NAMESPACE();
namespace fenwok {
namespace simd {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

using D = hn::ScalableTag<double>;  // a full vector of doubles on this target
using V = hn::Vec<D>;
using M = hn::Mask<D>;

HWY_INLINE V k(double x) { return hn::Set(D(), x); }
HWY_INLINE V vsqrt(V a) { return hn::Sqrt(a); }
HWY_INLINE V vabs(V a) { return hn::Abs(a); }
HWY_INLINE V vneg(V a) { return hn::Neg(a); }
HWY_INLINE M vfinite(V a) { return hn::IsFinite(a); }
HWY_INLINE M vnan(V a) { return hn::IsNaN(a); }
HWY_INLINE V vmax_any(V a, V b) { return hn::Max(a, b); }
HWY_INLINE V mulsub_any(V a, V b, V c) { return hn::MulSub(a, b, c); }
HWY_INLINE V sel(M m, V a, V b) { return hn::IfThenElse(m, a, b); }
HWY_INLINE V zero_unless(M m, V a) { return hn::IfThenElseZero(m, a); }
HWY_INLINE V zero_if(M m, V a) { return hn::IfThenZeroElse(m, a); }
HWY_INLINE M mand(M a, M b) { return hn::And(a, b); }
HWY_INLINE M mor(M a, M b) { return hn::Or(a, b); }
HWY_INLINE M mnot(M a) { return hn::Not(a); }
HWY_INLINE M mxor(M a, M b) { return hn::Xor(a, b); }
HWY_INLINE M mandnot(M a, M b) { return hn::AndNot(a, b); }
HWY_INLINE bool none(M m) { return hn::AllFalse(D(), m); }
HWY_INLINE bool all(M m) { return hn::AllTrue(D(), m); }
#if HWY_NATIVE_FMA
HWY_INLINE V fms(V a, V b, V c) { return hn::MulSub(a, b, c); }
#else
// No fused multiply-add on this target: std::fma lane by lane, the same
// exact error terms (slow, but only CPUs of before 2013 take this target).
HWY_INLINE V fms(V a, V b, V c) {
    const D d;
    HWY_ALIGN double x[HWY_MAX_LANES_D(D)], y[HWY_MAX_LANES_D(D)], z[HWY_MAX_LANES_D(D)];
    hn::Store(a, d, x);
    hn::Store(b, d, y);
    hn::Store(c, d, z);
    for (size_t i = 0; i < hn::Lanes(d); ++i) x[i] = std::fma(x[i], y[i], -z[i]);
    return hn::Load(d, x);
}
#endif
// dd.h's two_sum, operation for operation, on whole vectors.
using DDV = DoubleDouble<V>;
HWY_INLINE DDV two_sum(V a, V b) {
    DDV r;
    r.hi = a + b;
    const V bb = r.hi - a;
    r.lo = (a - (r.hi - bb)) + (b - bb);
    return r;
}
// One lane at a time, as ops_scalar's does it (frexp and ldexp have no
// vector form here; the lanes that need it are rare).
HWY_INLINE void unit_exponent(V &nu, V &nv) {
    const D d;
    HWY_ALIGN double bu[HWY_MAX_LANES_D(D)], bv[HWY_MAX_LANES_D(D)];
    hn::Store(nu, d, bu);
    hn::Store(nv, d, bv);
    for (size_t l = 0; l < hn::Lanes(d); ++l) {
        int e;
        std::frexp(std::max(std::fabs(bu[l]), std::fabs(bv[l])), &e);
        bu[l] = std::ldexp(bu[l], -e);
        bv[l] = std::ldexp(bv[l], -e);
    }
    nu = hn::Load(d, bu);
    nv = hn::Load(d, bv);
}

}  // namespace HWY_NAMESPACE
}  // namespace simd
}  // namespace fenwok
HWY_AFTER_NAMESPACE();

#endif  // FENWOK_KERNELS_OPS_INL_H_
