// Exact disk and ellipse coverage of parallelogram pixels (disk.h): the SIMD
// loops and the dispatch.
//
// Map:
//   disk_call.{h,cpp}                the constants of a call, prepared once
//   disk_kernel.h                    the rim computation, over a vector type
//   disk_scalar.{h,cpp}              the scalar reference: disk_kernel.h over
//                                    double, the single-pixel form frac_1,
//                                    the out-of-range fallback, the loop
//   here, HWY_NAMESPACE              the SIMD loops, disk_kernel.h over
//                                    Highway vectors
//   here, disk_frac_run, ellipse_frac_run, disk_call_run   dispatch
// Oracles: tests/exact_overlap.py (50-digit areas, an independent
// formulation), tests/test_disk_simd.py (every target against the scalar
// loop) and fuzz/disk.cpp.
//
// How a call goes. Most pixels are sorted by a cheap test (sort_px in
// disk_kernel.h): wholly inside (1) or wholly outside (0), from the
// centre's distance and the pixel's circumradius, with a margin far larger
// than any rounding. The others, near the rim, get the exact computation of
// disk_kernel.h. The SIMD loop sorts a vector at a time, writes its 1s and
// 0s and copies the pixels near the rim into a small buffer, so that the
// exact computation runs on full vectors; their results are written into
// their places when the buffer is full and at the end.
//
// An ellipse is a disk seen through an affine map: L = diag(q, 1) R(-t),
// t the direction of the major axis and q = minor/major, carries it onto
// the disk of radius `minor`, and every pixel onto another parallelogram
// (centre L o, Jacobian L J) with the same area ratio. The mapped centre
// offset is formed in double-double (rotation to ~1e-31, q applied as an
// exact multiplication and division), since at 1e7 pixels an error of one
// ulp in it moves the rim by 1e-9 of a pixel; the mapped Jacobian needs
// only a few roundings, which are an equally small change of the pixel's
// own shape.
//
// Units. Before the exact computation, lengths are multiplied by a power of
// 4 that brings the disk's radius (the ellipse's minor semi-axis) into
// [1, 4): exact, and it keeps every intermediate of disk_kernel.h in the
// normal range for pixels from 2^-150 to 2^150 of the radius. Pixels beyond
// that, non-finite ones, and every pixel of a call whose radius lies
// outside [2^-960, 2^960] (whose scale factor would not be a double) take
// the fallback, which rescales by the larger of the two sizes and then
// either runs the same computation or, where the two sizes differ by more
// than 2^150, the limit: the half-plane of the rim's tangent (its curvature
// then moves the rim by less than 2^-150 of the pixel) or the disk's share
// of the pixel for a disk too small to matter at the pixel's scale.
//
// Accuracy. In the chord regime every coordinate of the polygon is a side
// parameter in [-1/2, 1/2], each the rounded root of a quadratic whose
// coefficients carry a few roundings relative to the pixel's own scale
// (G, g and det from exact products); the polygon then errs by some 10 units
// of 2^-53 of the pixel, and each segment by a few relative roundings of a
// segment at most the pixel's size. In the fan regime the terms are at most
// R (R + diameter) <= 3 |det J| (R <= h_min) with errors of a few roundings
// of each. Against 50-digit arithmetic the tests measure at most 4e-16 of a
// pixel's area for disks, nearly singular pixels included. A segment's
// chord comes from world offsets of the pixel's size, so where the pixel is
// much thinner than long and the disk no wider than the pixel is long (an
// ellipse of axis ratio 1e4 thinner than a pixel maps onto exactly that),
// the error grows with that ratio: 2.5e-14 measured at 1e4.

#include "kernels/disk.h"

#include <cmath>
#include <cstddef>
#include <cstdint>

#include "kernels/config.h"
#include "kernels/disk_scalar.h"
#include "kernels/targets.h"

// ===========================================================================
// SIMD loops: disk_kernel.h over Highway vectors, once per target. The
// passes over this file go as in halfplane_simd.cpp: foreach_target.h includes
// it again for every target but the baseline, each pass compiling the
// section below for its target; the first pass then compiles it for the
// baseline, with HWY_ONCE set, and goes on to the dispatch.

#if FENWOK_HAVE_HWY

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "kernels/disk.cpp"
#include <hwy/cache_control.h>
#include <hwy/foreach_target.h>
#include <hwy/highway.h>

HWY_BEFORE_NAMESPACE();
namespace fenwok {
namespace disk_simd {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;
using namespace disk_detail;

using D = hn::ScalableTag<double>;
using V = hn::Vec<D>;
using M = hn::Mask<D>;
#define FK_INLINE HWY_INLINE
HWY_INLINE V k(double x) { return hn::Set(D(), x); }
HWY_INLINE V vsqrt(V a) { return hn::Sqrt(a); }
HWY_INLINE V vabs(V a) { return hn::Abs(a); }
HWY_INLINE V vneg(V a) { return hn::Neg(a); }
HWY_INLINE V sel(M m, V a, V b) { return hn::IfThenElse(m, a, b); }
HWY_INLINE M mand(M a, M b) { return hn::And(a, b); }
HWY_INLINE M mor(M a, M b) { return hn::Or(a, b); }
HWY_INLINE M mnot(M a) { return hn::Not(a); }
HWY_INLINE M mxor(M a, M b) { return hn::Xor(a, b); }
HWY_INLINE bool none(M m) { return hn::AllFalse(D(), m); }
HWY_INLINE bool all(M m) { return hn::AllTrue(D(), m); }
#if HWY_NATIVE_FMA
HWY_INLINE V fms(V a, V b, V c) { return hn::MulSub(a, b, c); }
#else
// No fused multiply-add on this target: std::fma lane by lane, the same
// exact error terms (slow, but only CPUs of before 2013 take this target).
HWY_INLINE V fms(V a, V b, V c) {
    const D d;
    HWY_ALIGN double x[hwy::kMaxVectorSize / sizeof(double)],
        y[hwy::kMaxVectorSize / sizeof(double)], z[hwy::kMaxVectorSize / sizeof(double)];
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
#define FK_LAMBDA HWY_ATTR
#include "kernels/disk_kernel.h"
#undef FK_LAMBDA
#undef FK_INLINE

// True when the four Jacobian vectors hold exactly the bits of the
// previous four (a grid with one Jacobian): the sort's circumradius is
// then the previous one.
HWY_INLINE bool same_bits(V j0, V j1, V j2, V j3, V p0, V p1, V p2, V p3) {
    const hn::RebindToUnsigned<D> du;
    const auto x = hn::Or(hn::Or(hn::Xor(hn::BitCast(du, j0), hn::BitCast(du, p0)),
                                 hn::Xor(hn::BitCast(du, j1), hn::BitCast(du, p1))),
                          hn::Or(hn::Xor(hn::BitCast(du, j2), hn::BitCast(du, p2)),
                                 hn::Xor(hn::BitCast(du, j3), hn::BitCast(du, p3))));
    return hn::AllTrue(du, hn::Eq(x, hn::Zero(du)));
}

// The sort writes 1 or 0 into out, a vector at a time right after reading
// its inputs (with streaming stores when asked: they skip reading out into
// the cache first, one stream of the three fewer), and copies the inputs of
// the pixels near the rim (and their places) into the rim buffer; whenever
// that holds kRimBlock pixels, and at the end, they are computed a full vector
// at a time and written into their places. A rim pixel's inputs are in the
// buffer before out is written over them, so out may be one of the inputs.
constexpr std::size_t kPad = hwy::kMaxVectorSize / sizeof(double);  // a compress store's spill

// The pixels near the rim: their inputs and places, then their results.
struct RimBuffer {
    HWY_ALIGN double u[kRimBlock + kPad], v[kRimBlock + kPad], a[kRimBlock + kPad],
        b[kRimBlock + kPad], c[kRimBlock + kPad], d[kRimBlock + kPad], where[kRimBlock + kPad];
    std::size_t count = 0;

    HWY_NOINLINE void add(M near, std::size_t i, V uu, V vv, V aa, V bb, V cc, V dd) {
        const D dt;
        hn::CompressStore(uu, near, dt, u + count);
        hn::CompressStore(vv, near, dt, v + count);
        hn::CompressStore(aa, near, dt, a + count);
        hn::CompressStore(bb, near, dt, b + count);
        hn::CompressStore(cc, near, dt, c + count);
        hn::CompressStore(dd, near, dt, d + count);
        count += hn::CompressStore(hn::Iota(dt, static_cast<double>(i)), near, dt, where + count);
    }

    // The results into out[where], a full vector at a time.
    HWY_NOINLINE void flush(const Call &call, double *out) {
        const D dt;
        const std::size_t N = hn::Lanes(dt);
        HWY_ALIGN double lane[kPad], ok_lane[kPad];
        for (std::size_t j = 0; j < count; j += N) {
            const std::size_t cnt = count - j < N ? count - j : N;
            const V uu = hn::Load(dt, u + j), vv = hn::Load(dt, v + j);
            const V aa = hn::Load(dt, a + j), bb = hn::Load(dt, b + j);
            const V cc = hn::Load(dt, c + j), dd = hn::Load(dt, d + j);
            const Pixel p = call.ellipse ? ellipse_pixel(uu, vv, aa, bb, cc, dd, call)
                                         : disk_pixel(uu, vv, aa, bb, cc, dd, call);
            const M ok = call.extreme ? hn::FirstN(dt, 0) : in_range(p, det_of(p));
            hn::Store(call.extreme ? k(0.0) : rim_frac(p, call.circle), dt, lane);
            if (!all(mor(ok, mnot(hn::FirstN(dt, cnt))))) {
                // Lanes out of range: the scalar fallback, as rim_1 has it.
                hn::Store(hn::IfThenElseZero(ok, k(1.0)), dt, ok_lane);
                for (std::size_t t = 0; t < cnt; ++t)
                    if (ok_lane[t] == 0.0)
                        lane[t] = disk_scalar::rim_fallback(call, u[j + t], v[j + t], a[j + t],
                                                            b[j + t], c[j + t], d[j + t]);
            }
            for (std::size_t t = 0; t < cnt; ++t)
                out[static_cast<std::size_t>(where[j + t])] = lane[t];
        }
        count = 0;
    }
};

// The sort of one call. step() sorts the cnt <= N pixels at element i,
// writes their 1s and 0s (streamed where `aligned`) and hands the rim
// pixels to the buffer. jac: null, or the one Jacobian of every pixel
// (px[2..5] are then not read).
template <bool kOneJacobian>
struct Sorter {
    const Call &call;
    const double *U, *Vv, *A, *B, *C, *Dd;
    double *out;
    RimBuffer &rim;
    V ja, jb, jc, jd;
    // The sort's limits depend on the Jacobian alone: kept while it repeats.
    V p0, p1, p2, p3, lim_in, lim_out;
    bool fresh = false;

    Sorter(const Call &cl, const double *const px[6], const double *jac, double *o, RimBuffer &r)
        : call(cl),
          U(px[0]),
          Vv(px[1]),
          A(kOneJacobian ? nullptr : px[2]),
          B(kOneJacobian ? nullptr : px[3]),
          C(kOneJacobian ? nullptr : px[4]),
          Dd(kOneJacobian ? nullptr : px[5]),
          out(o),
          rim(r) {
        ja = k(kOneJacobian ? jac[0] : 0.0), jb = k(kOneJacobian ? jac[1] : 0.0);
        jc = k(kOneJacobian ? jac[2] : 0.0), jd = k(kOneJacobian ? jac[3] : 0.0);
        p0 = p1 = p2 = p3 = lim_in = lim_out = k(NAN);
        if (kOneJacobian) {
            sort_limits(sort_rho(ja, jb, jc, jd, call), call.R, call.margin, lim_in, lim_out);
            fresh = true;
        }
    }

    template <bool kFull>
    HWY_INLINE void step(std::size_t i, std::size_t cnt, bool aligned) {
        const D d;
        const std::size_t N = hn::Lanes(d);
        V u, v, a = ja, b = jb, c = jc, dd = jd;
        if (kFull) {
            u = hn::LoadU(d, U + i), v = hn::LoadU(d, Vv + i);
            if (!kOneJacobian)
                a = hn::LoadU(d, A + i), b = hn::LoadU(d, B + i), c = hn::LoadU(d, C + i),
                dd = hn::LoadU(d, Dd + i);
        } else {
            u = hn::LoadN(d, U + i, cnt), v = hn::LoadN(d, Vv + i, cnt);
            if (!kOneJacobian)
                a = hn::LoadN(d, A + i, cnt), b = hn::LoadN(d, B + i, cnt),
                c = hn::LoadN(d, C + i, cnt), dd = hn::LoadN(d, Dd + i, cnt);
        }
        if (!kOneJacobian && (!fresh || !same_bits(a, b, c, dd, p0, p1, p2, p3))) {
            sort_limits(sort_rho(a, b, c, dd, call), call.R, call.margin, lim_in, lim_out);
            p0 = a, p1 = b, p2 = c, p3 = dd;
            fresh = true;
        }
        V ou, ov;
        sort_offsets(u, v, call, ou, ov);
        M inside, outside;
        sort_px(ou, ov, lim_in, lim_out, inside, outside);
        const V r = hn::IfThenElseZero(inside, k(1.0));
        if (!kFull)
            hn::StoreN(r, d, out + i, cnt);
        else if (aligned)
            hn::Stream(r, d, out + i);
        else
            hn::StoreU(r, d, out + i);
        const M near = kFull ? mnot(mor(inside, outside))
                             : hn::AndNot(mor(inside, outside), hn::FirstN(d, cnt));
        if (HWY_UNLIKELY(!none(near))) {
            rim.add(near, i, u, v, a, b, c, dd);
            if (rim.count + N > kRimBlock) rim.flush(call, out);
        }
    }

    // Whole vectors over [i, end), two a turn (their independent work
    // overlaps); returns where it stopped.
    template <bool kAligned>
    HWY_INLINE std::size_t whole(std::size_t i, std::size_t n) {
        const std::size_t N = hn::Lanes(D());
        for (; i + 2 * N <= n; i += 2 * N) {
            step<true>(i, N, kAligned);
            step<true>(i + N, N, kAligned);
        }
        for (; i + N <= n; i += N) step<true>(i, N, kAligned);
        return i;
    }
};

template <bool kOneJacobian>
HWY_INLINE void RunT(const Call &call, const double *const px[6], const double *jac, double *out,
                     std::size_t n, bool stream) {
    const D d;
    const std::size_t N = hn::Lanes(d);
    RimBuffer rim;
    Sorter<kOneJacobian> sorter(call, px, jac, out, rim);
    std::size_t i = 0;
    const std::uintptr_t addr = reinterpret_cast<std::uintptr_t>(out);
    const bool streamed = stream && addr % sizeof(double) == 0;
    if (streamed) {
        // The elements before the first vector boundary of out, then whole
        // aligned vectors streamed.
        const std::size_t past = (addr / sizeof(double)) % N;
        if (past != 0) {
            i = N - past < n ? N - past : n;
            sorter.template step<false>(0, i, false);
        }
        i = sorter.template whole<true>(i, n);
    } else {
        i = sorter.template whole<false>(i, n);
    }
    if (i < n) sorter.template step<false>(i, n - i, false);
    if (rim.count) rim.flush(call, out);
    if (streamed) hwy::FlushStream();
}

void Run(const Call &call, const double *const px[6], double *out, std::size_t n, bool stream) {
    RunT<false>(call, px, nullptr, out, n, stream);
}

void RunOneJacobian(const Call &call, const double *const px[6], const double *jac, double *out,
                    std::size_t n, bool stream) {
    RunT<true>(call, px, jac, out, n, stream);
}

}  // namespace HWY_NAMESPACE
}  // namespace disk_simd
}  // namespace fenwok
HWY_AFTER_NAMESPACE();

#endif  // FENWOK_HAVE_HWY

#if !FENWOK_HAVE_HWY || HWY_ONCE

namespace fenwok {

#if FENWOK_HAVE_HWY
namespace disk_simd {
HWY_EXPORT(Run);
HWY_EXPORT(RunOneJacobian);
}  // namespace disk_simd
#endif

namespace {

// jac: null, or the Jacobian of every pixel (then px[2..5] are not read).
void run(const disk_detail::Call &call, const double *const px[6], const double *jac, double *out,
         std::size_t n, bool stream) {
    if (n == 0) return;
    if (call.empty) {
        for (std::size_t i = 0; i < n; ++i) out[i] = 0.0;
        return;
    }
#if FENWOK_HAVE_HWY
#ifdef FENWOK_TARGET_CONTROL
    if (!fenwok::scalar_only())
#endif
    {
        if (jac)
            return HWY_DYNAMIC_DISPATCH(disk_simd::RunOneJacobian)(call, px, jac, out, n, stream);
        return HWY_DYNAMIC_DISPATCH(disk_simd::Run)(call, px, out, n, stream);
    }
#endif
    (void)stream;  // the scalar loop writes plainly
    disk_scalar::run(call, px, jac, out, n);
}
}  // namespace

void disk_call_run(const disk_detail::Call &call, const double *const px[6], double *out,
                   std::size_t n, bool stream, const double *jacobian) {
    run(call, px, jacobian, out, n, stream);
}

void disk_frac_run(double uc, double vc, double radius, const double *const px[6], double *out,
                   std::size_t n, bool stream, const double *jacobian) {
    run(disk_detail::prepare_disk(uc, vc, radius), px, jacobian, out, n, stream);
}

void ellipse_frac_run(double uc, double vc, double a, double b, double angle,
                      const double *const px[6], double *out, std::size_t n, bool stream,
                      const double *jacobian) {
    run(disk_detail::prepare_ellipse(uc, vc, a, b, angle), px, jacobian, out, n, stream);
}

}  // namespace fenwok

#endif  // !FENWOK_HAVE_HWY || HWY_ONCE
