// The vocabulary of the kernels written once over a vector type
// (halfplane_kernel.h, disk_kernel.h), for V = double and M = bool: the
// scalar reference forms. ops-inl.h defines the same names for Highway
// vectors, once per SIMD target. An includer brings these names into the
// namespace it includes a kernel header into (using namespace ops_scalar)
// and defines FK_INLINE, FK_NOINLINE and FK_LAMBDA there.
//
//   V, M               the value and the mask type
//   k(x)               a V of the constant x
//   + - * / < <= > >= == !=   the IEEE operations, lane by lane
//   vsqrt, vabs, vneg  correctly rounded square root, |x|, -x
//   vfinite, vnan      isfinite and isnan, lane by lane
//   vmax_any(a, b)     the larger of a and b, either where one is NaN (used
//                      only for tests whose NaN lanes fail anyway)
//   mulsub_any(a, b, c)   a * b - c, fused where the target fuses (only for
//                      decisions whose derivation allows either rounding)
//   sel(m, a, b)       m ? a : b lane by lane; zero_unless(m, a) m ? a : 0,
//                      zero_if(m, a) m ? 0 : a (one operation where sel needs three)
//   mand, mor, mnot, mxor, mandnot(a, b) = !a && b   mask logic
//   none(m), all(m)    whether no lane, every lane of m is set
//   fms(a, b, c)       a * b - c rounded once (a correct fused multiply-add)
//   DDV, two_sum(a, b) DoubleDouble<V> (dd.h) and dd.h's two_sum over V
//   unit_exponent(nu, nv)  in every lane, both divided by the power of two
//                      that brings the larger magnitude into [0.5, 1)
#pragma once

#include <algorithm>
#include <cmath>

#include "kernels/dd.h"

namespace fenwok {
namespace ops_scalar {

using V = double;
using M = bool;
inline V k(double x) { return x; }
inline V vsqrt(V a) { return std::sqrt(a); }
inline V vabs(V a) { return std::fabs(a); }
inline V vneg(V a) { return -a; }
inline M vfinite(V a) { return std::isfinite(a); }
inline M vnan(V a) { return std::isnan(a); }
inline V vmax_any(V a, V b) { return std::max(a, b); }
inline V mulsub_any(V a, V b, V c) { return (a * b) - c; }
inline V sel(M m, V a, V b) { return m ? a : b; }
inline V zero_unless(M m, V a) { return m ? a : 0.0; }
inline V zero_if(M m, V a) { return m ? 0.0 : a; }
inline M mand(M a, M b) { return a && b; }
inline M mor(M a, M b) { return a || b; }
inline M mnot(M a) { return !a; }
inline M mxor(M a, M b) { return a != b; }
inline M mandnot(M a, M b) { return !a && b; }
inline bool none(M m) { return !m; }
inline bool all(M m) { return m; }
inline V fms(V a, V b, V c) { return std::fma(a, b, -c); }
using DDV = DD;
using fenwok::two_sum;  // the kit itself (dd.h)
inline void unit_exponent(V &nu, V &nv) {
    int e;
    std::frexp(std::max(std::fabs(nu), std::fabs(nv)), &e);
    nu = std::ldexp(nu, -e);
    nv = std::ldexp(nv, -e);
}

}  // namespace ops_scalar
}  // namespace fenwok
