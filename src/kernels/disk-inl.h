// The SIMD loops of the disk and ellipse kernel (disk.h), once per SIMD
// target (the toggle as in ops-inl.h): disk_kernel.h over Highway vectors,
// run by the loop driver of loop-inl.h. disk.cpp is their dispatch unit and
// says how a call goes.
//
// Map:
//   disk_kernel.h, included here   the rim computation over this target's V
//   RimBuffer                      the pixels near the rim, set aside
//   run_disk, Run, RunOneJacobian  the loops: the sort, the buffer, the driver
#if defined(FENWOK_KERNELS_DISK_INL_H_) == defined(HWY_TARGET_TOGGLE)
#ifdef FENWOK_KERNELS_DISK_INL_H_
#undef FENWOK_KERNELS_DISK_INL_H_
#else
#define FENWOK_KERNELS_DISK_INL_H_
#endif

#include <hwy/highway.h>

#include <cmath>
#include <cstddef>

#include "kernels/config.h"
#include "kernels/disk_scalar.h"
#include "kernels/loop-inl.h"
#include "kernels/ops-inl.h"

HWY_BEFORE_NAMESPACE();
namespace fenwok {
namespace disk_simd {
namespace HWY_NAMESPACE {
using namespace disk_detail;
using namespace ::fenwok::simd::HWY_NAMESPACE;  // the vocabulary and the loop driver

#define FK_INLINE HWY_INLINE
#define FK_LAMBDA HWY_ATTR
#include "kernels/disk_kernel.h"
#undef FK_LAMBDA
#undef FK_INLINE

// The sort gives 1 or 0 for a vector at a time, which the loop driver
// writes (with streaming stores when asked: they skip reading out into the
// cache first, one stream of the three fewer), and copies the inputs of the
// pixels near the rim (and their places) into the rim buffer; whenever that
// could not take another step's pixels, and at the end, they are computed a
// full vector at a time and written into their places, after the driver's
// stores of the step (its settle()). A rim pixel's inputs are in the buffer
// before out is written over them, so out may be one of the inputs. The
// lanes are independent: which pixels share a vector of the exact
// computation changes no bit.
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

// The loop of one call. jac: null, or the one Jacobian of every pixel
// (px[2..5] are then not read).
template <bool kOneJacobian>
HWY_INLINE void run_disk(const Call &call, const double *const px[6], const double *jac,
                         double *out, std::size_t n, bool stream) {
    const std::size_t N = hn::Lanes(D());
    RimBuffer rim;
    const double *U = px[0], *Vv = px[1];
    // The sort's limits depend on the Jacobian alone: kept while it repeats
    // (set once for one Jacobian).
    JacobianCache cache;
    V ja = k(0.0), jb = ja, jc = ja, jd = ja, lim_in = k(NAN), lim_out = lim_in;
    if constexpr (kOneJacobian) {
        ja = k(jac[0]), jb = k(jac[1]), jc = k(jac[2]), jd = k(jac[3]);
        sort_limits(sort_rho(ja, jb, jc, jd, call), call.R, call.margin, lim_in, lim_out);
    }
    const auto kernel = [&](const auto &at) FENWOK_KERNEL {
        const V u = at.load(U), v = at.load(Vv);
        V a = ja, b = jb, c = jc, d = jd;
        if constexpr (!kOneJacobian) {
            a = at.load(px[2]), b = at.load(px[3]), c = at.load(px[4]), d = at.load(px[5]);
            if (!cache.repeats(a, b, c, d))
                sort_limits(sort_rho(a, b, c, d, call), call.R, call.margin, lim_in, lim_out);
        }
        V ou, ov;
        sort_offsets(u, v, call, ou, ov);
        M inside, outside;
        sort_px(ou, ov, lim_in, lim_out, inside, outside);
        const M near = at.only_pixels(mnot(mor(inside, outside)));
        if (HWY_UNLIKELY(!none(near))) rim.add(near, at.i, u, v, a, b, c, d);
        return hn::IfThenElseZero(inside, k(1.0));
    };
    // A step of the driver sets aside at most two vectors of pixels.
    const auto settle = [&]() HWY_ATTR {
        if (rim.count + 2 * N > kRimBlock) rim.flush(call, out);
    };
    run(out, n, stream, kernel, NoClear(), settle);
    if (rim.count) rim.flush(call, out);
}

void Run(const Call &call, const double *const px[6], double *out, std::size_t n, bool stream) {
    run_disk<false>(call, px, nullptr, out, n, stream);
}

void RunOneJacobian(const Call &call, const double *const px[6], const double *jac, double *out,
                    std::size_t n, bool stream) {
    run_disk<true>(call, px, jac, out, n, stream);
}

}  // namespace HWY_NAMESPACE
}  // namespace disk_simd
}  // namespace fenwok
HWY_AFTER_NAMESPACE();

#endif  // FENWOK_KERNELS_DISK_INL_H_
