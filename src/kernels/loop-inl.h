// The one loop driver of the element-wise SIMD loops (the half-plane, the
// tangent and the disk loops) and the one Jacobian cache they share, once
// per SIMD target (the toggle as in ops-inl.h).
//
// Map:
//   At              the position of a step: a whole vector or its first r lanes
//   JacobianCache   the previous vector's Jacobian, while it repeats bit for bit
//   run             the loop: kernel(at) per vector, an optional first try
//                   (clear) on pairs of whole vectors, an optional settle()
//                   after each step's stores; streaming stores when asked
//
// The scalar reference loops (halfplane.cpp, tangent.cpp, disk_scalar.cpp)
// stay apart on purpose: they are the definition, one element at a time,
// each element's inputs read before its output is written, and take any
// overlap of out with an input that the vector loops refuse.
#if defined(FENWOK_KERNELS_LOOP_INL_H_) == defined(HWY_TARGET_TOGGLE)
#ifdef FENWOK_KERNELS_LOOP_INL_H_
#undef FENWOK_KERNELS_LOOP_INL_H_
#else
#define FENWOK_KERNELS_LOOP_INL_H_
#endif

#include <hwy/cache_control.h>  // FlushStream
#include <hwy/highway.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "kernels/ops-inl.h"

HWY_BEFORE_NAMESPACE();
namespace fenwok {
namespace simd {
namespace HWY_NAMESPACE {

// The position i of a step: a whole vector (kWhole) or its first r lanes.
template <bool kWhole>
struct At {
    size_t i, r;

    HWY_INLINE V load(const double *p) const {
        if constexpr (kWhole)
            return hn::LoadU(D(), p + i);
        else
            return hn::LoadN(D(), p + i, r);
    }
    // m in the lanes that hold pixels, false in the others.
    HWY_INLINE M only_pixels(M m) const {
        if constexpr (kWhole)
            return m;
        else
            return hn::And(m, hn::FirstN(D(), r));
    }
    // True when m holds in every lane that holds a pixel.
    HWY_INLINE bool all_pixels(M m) const {
        if constexpr (kWhole)
            return hn::AllTrue(D(), m);
        else
            return hn::AllTrue(D(), hn::Or(m, hn::Not(hn::FirstN(D(), r))));
    }
    // The lanes of m (pixels only) from p, zero elsewhere: for targets whose
    // masked loads leave the memory of the other lanes alone.
    HWY_INLINE V masked(M m, const double *p) const { return hn::MaskedLoad(m, D(), p + i); }
};

// The Jacobian of the previous vector, for loops that reuse what they
// derived from it (unit pairs, the inverse, the footprint radius, the disk
// sort's limits) while it repeats bit for bit, as in an image with one
// Jacobian for all pixels: equal inputs give equal quotients. Bits, not
// values: 0.0 and -0.0 compare equal but divide differently.
class JacobianCache {
public:
    // True when j0..j3 hold the previous bits in every lane, and so does what
    // was derived from the previous ones; otherwise j0..j3 become the
    // previous ones and the answer is false.
    HWY_INLINE bool repeats(V j0, V j1, V j2, V j3) {
        if (held_ && hn::AllTrue(Bits(), hn::Eq(differ(j0, j1, j2, j3), hn::Zero(Bits()))))
            return true;
        take(j0, j1, j2, j3);
        return false;
    }

    // The same for the lanes of `lanes` alone.
    HWY_INLINE bool repeats(M lanes, V j0, V j1, V j2, V j3) {
        const Bits du;
        if (held_ && hn::AllTrue(du, hn::Or(hn::Eq(differ(j0, j1, j2, j3), hn::Zero(du)),
                                            hn::RebindMask(du, hn::Not(lanes)))))
            return true;
        take(j0, j1, j2, j3);
        return false;
    }

    // Element k (dudx dudy dvdx dvdy) of the previous Jacobian.
    HWY_INLINE V operator[](int k) const { return get(k); }

private:
    using Bits = hn::RebindToUnsigned<D>;

    // The bits in which j0..j3 differ from the previous ones, or-ed together.
    HWY_INLINE hn::Vec<Bits> differ(V j0, V j1, V j2, V j3) const {
        const Bits du;
        const auto x = [&](V j, int k) HWY_ATTR {
            return hn::Xor(hn::BitCast(du, j), hn::BitCast(du, get(k)));
        };
        return hn::Or(hn::Or(x(j0, 0), x(j1, 1)), hn::Or(x(j2, 2), x(j3, 3)));
    }

    HWY_INLINE void take(V j0, V j1, V j2, V j3) {
        set(0, j0), set(1, j1), set(2, j2), set(3, j3);
        held_ = true;
    }

#if HWY_HAVE_SCALABLE
    // Sizeless vector types cannot be members: the previous Jacobian in memory.
    HWY_ALIGN double prev_[4][HWY_MAX_LANES_D(D)];
    HWY_INLINE V get(int k) const { return hn::Load(D(), prev_[k]); }
    HWY_INLINE void set(int k, V j) { hn::Store(j, D(), prev_[k]); }
#else
    V prev_[4];
    HWY_INLINE V get(int k) const { return prev_[k]; }
    HWY_INLINE void set(int k, V j) { prev_[k] = j; }
#endif
    bool held_ = false;
};

// The loop. Each output vector comes from kernel(at), where at holds the
// current position: at.load(p) is the vector of array p there. Two whole
// vectors per step (their independent divisions overlap in the pipeline),
// then one, then the last n mod N elements as a part, whose loads (LoadN)
// read the lanes past n-1 as zero and touch no memory there, and whose store
// (StoreN) writes only the elements before n. All inputs of a step are
// loaded before its results are stored, so out may be one of the inputs;
// settle() runs after each step's stores (the disk loop writes the pixels
// it set aside there).
//
// Streaming stores write a large output without first reading its old
// contents into the cache, as an ordinary store does; of the streams between
// the loop and memory (every input, out read, out written) the read of out
// goes away. They need vector-aligned addresses, so a first part brings out
// to alignment; the fence afterwards orders the streamed stores before
// anything that follows the call.

// No first try, nothing to settle (the defaults of run).
struct NoClear {};
struct NoSettle {
    HWY_INLINE void operator()() const {}
};

template <bool kStream, class Kernel, class Clear, class Settle>
HWY_INLINE size_t run_whole(double *HWY_RESTRICT O, size_t i, size_t n, const Kernel &kernel,
                            const Clear &clear, const Settle &settle) {
    const D d;
    const size_t N = hn::Lanes(d);
    const auto store = [&](V r, size_t at) HWY_ATTR {
        if constexpr (kStream)
            hn::Stream(r, d, O + at);
        else
            hn::StoreU(r, d, O + at);
    };
    // The kernel on pairs of vectors from i while a pair fits before end.
    const auto kernel_pairs = [&](size_t end) HWY_ATTR {
        for (; i + 2 * N <= end; i += 2 * N) {
            const V r0 = kernel(At<true>{i, N});
            const V r1 = kernel(At<true>{i + N, N});
            store(r0, i);
            store(r1, i + N);
            settle();
        }
    };
    if constexpr (std::is_same_v<Clear, NoClear>) {
        kernel_pairs(n);
    } else {
        // clear(at, r) on every pair of vectors while both pass; after a pair
        // that fails, that one and the next 1, 2, 4 ... 32 pairs while it goes
        // on failing take the kernel. An image clear of the edge but for a
        // few vectors per row is cleared almost everywhere; random pixels,
        // where nearly every vector holds a pixel on the edge, pay for a try
        // on one pair in 33. The two loops keep their values in registers of
        // their own: the kernel loads its inputs anew.
        size_t after = 0;
        while (i + 2 * N <= n) {
            V r0, r1;
            const M m0 = clear(At<true>{i, N}, r0), m1 = clear(At<true>{i + N, N}, r1);
            if (hn::AllTrue(d, hn::And(m0, m1))) {
                store(r0, i);
                store(r1, i + N);
                settle();
                i += 2 * N;
                after = 0;
                continue;
            }
            after = after == 0 ? 1 : std::min<size_t>(2 * after, 32);
            kernel_pairs(std::min(n, i + 2 * (after + 1) * N));
        }
    }
    for (; i + N <= n; i += N) {
        store(kernel(At<true>{i, N}), i);
        settle();
    }
    return i;
}

template <class Kernel, class Settle>
HWY_INLINE void run_part(double *HWY_RESTRICT O, size_t i, size_t r, const Kernel &kernel,
                         const Settle &settle) {
    hn::StoreN(kernel(At<false>{i, r}), D(), O + i, r);
    settle();
}

template <class Kernel, class Clear = NoClear, class Settle = NoSettle>
HWY_INLINE void run(double *HWY_RESTRICT O, size_t n, bool stream, const Kernel &kernel,
                    const Clear &clear = Clear(), const Settle &settle = Settle()) {
    const D d;
    const size_t N = hn::Lanes(d);
    const std::uintptr_t addr = reinterpret_cast<std::uintptr_t>(O);
    size_t i = 0;
    if (stream && addr % sizeof(double) == 0) {
        const size_t past = (addr / sizeof(double)) % N;  // elements past an aligned vector
        if (past != 0) {
            i = std::min(n, N - past);
            run_part(O, 0, i, kernel, settle);
        }
        i = run_whole<true>(O, i, n, kernel, clear, settle);
        hwy::FlushStream();
    } else {
        i = run_whole<false>(O, i, n, kernel, clear, settle);
    }
    if (i < n) run_part(O, i, n - i, kernel, settle);
}

}  // namespace HWY_NAMESPACE
}  // namespace simd
}  // namespace fenwok
HWY_AFTER_NAMESPACE();

#endif  // FENWOK_KERNELS_LOOP_INL_H_
