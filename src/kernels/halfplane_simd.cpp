// The SIMD array forms of the half-plane kernel (halfplane.h) and of the
// tangent kernels (tangent.h), which are built on it: one vector form of
// each single-pixel form, one loop driver and one Jacobian cache for the
// four loops, compiled once per SIMD target. The entry points at the end
// (halfplane_simd.h) dispatch to the best target of the CPU.
//
// Map:
//   footprint_radius_v                        tangent.h's footprint_radius
//   pair_v, rare_pair_v, inverse_v,
//     pixel_frac_from_v                       pixel_frac_1, split for reuse
//   clear_of_edge_v                           clear_of_edge_1
//   JacobianCache                             what the loops keep while J repeats
//   enclosed_circle_v                         enclosed_circle_1
//   in_strut_disk_v, enclosed_strut_v,
//     strut_by_pixel_v                        strut_1
//   At, run_whole, run_part, run              the loop driver
//   pixel_frac_shared_simd ... enclosed_strut_simd   the four loops
//   simd::pixel_frac_shared ...               the dispatching entry points
//
// Floating point as in halfplane.h. (clear_of_edge_v fuses some products by
// hand: it only decides which vectors skip the kernel, never a result's
// bits.)
//
// Passes. With Highway, foreach_target.h (below) includes this file again
// once per SIMD target, and only the SIMD section may be compiled in those
// passes: it defines FENWOK_TARGET_PASS for them, and everything else
// stands in #ifndef FENWOK_TARGET_PASS blocks. The first pass, the
// compiler's own, reads the file from the top and compiles all of it.

#ifndef FENWOK_TARGET_PASS
#include "kernels/halfplane_simd.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "kernels/halfplane.h"
#include "kernels/tangent.h"
#endif

// ===========================================================================
// SIMD array forms
//
// The vector loops evaluate the single-pixel forms above lane by lane with
// exactly their operations in their order: the same divisions (never a
// reciprocal), no fused multiply-add (Highway's MulAdd would fuse, so it is
// not used, and the build keeps -ffp-contract=off for every target), and
// every branch turned into a mask: both sides are computed, and a blend keeps
// the side the scalar code takes, so a NaN or infinity on the side not taken
// never reaches the result. Results are bit-identical to the scalar loops.
//
// Highway's dynamic dispatch compiles the SIMD section once per target
// (SSE2 ... AVX-512 on x86, NEON/SVE on ARM) and picks the best one that the
// running CPU supports at the first call. Built without Highway
// (FENWOK_HAVE_HWY unset), the array forms are the scalar loops.

#if FENWOK_HAVE_HWY

// The file that foreach_target.h includes once per target: this one, looked
// up on the include path, which the build sets to the source folder.
#define FENWOK_SELF_INCLUDE "kernels/halfplane_simd.cpp"
// The per-target boilerplate, as in Highway's examples. In the first pass,
// foreach_target.h includes HWY_TARGET_INCLUDE once for each enabled target
// other than the baseline, with HWY_TARGET set to that target; each of
// those passes compiles the SIMD section below for its target. Back in the
// first pass, HWY_TARGET is the baseline (SSE2 on x86-64) and the section is
// compiled once more, for it.
#ifndef FENWOK_TARGET_PASS
// The attributes of a loop's kernel lambda: the target's instructions
// (HWY_ATTR expands in each pass to its own), and inlined at every position
// of a step, where the inliner would keep one out-of-line copy of a large
// kernel and call it for every vector.
#if defined(_MSC_VER) && !defined(__clang__)
#define FENWOK_KERNEL HWY_ATTR [[msvc::forceinline]]
#else
#define FENWOK_KERNEL HWY_ATTR __attribute__((always_inline))
#endif
#define FENWOK_TARGET_PASS                      // in the passes to come
#undef HWY_TARGET_INCLUDE                       // (an includer may have set it)
#define HWY_TARGET_INCLUDE FENWOK_SELF_INCLUDE  // the file to include per target
#include <hwy/foreach_target.h>                 // the passes over the targets
#undef FENWOK_TARGET_PASS                       // the first pass again
#endif
#include <hwy/cache_control.h>  // FlushStream
#include <hwy/highway.h>        // the ops for the current HWY_TARGET

// From here to HWY_AFTER_NAMESPACE the code is compiled once per target:
// HWY_BEFORE_NAMESPACE switches the compiler to that target's instruction
// set, and HWY_NAMESPACE names a namespace of its own (N_AVX2, N_SSE4 ...),
// so every target's copy of the functions gets a distinct name.
HWY_BEFORE_NAMESPACE();
namespace fenwok {
namespace simd {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

using Tag = hn::ScalableTag<double>;  // a full vector of doubles on this target
using Vec = hn::Vec<Tag>;
using Mask = hn::Mask<Tag>;

// footprint_radius, lane by lane.
HWY_INLINE Vec footprint_radius_v(Vec dudx, Vec dudy, Vec dvdx, Vec dvdy) {
    const Tag d;
    const Vec p = hn::Add(dudx, dvdy), q = hn::Sub(dudy, dvdx);
    const Vec r = hn::Sub(dudx, dvdy), s = hn::Add(dudy, dvdx);
    return hn::Mul(hn::Add(hn::Sqrt(hn::Add(hn::Mul(p, p), hn::Mul(q, q))),
                           hn::Sqrt(hn::Add(hn::Mul(r, r), hn::Mul(s, s)))),
                   hn::Set(d, 0.5));
}

// pixel_frac_1, lane by lane; see there for the geometry. It is split into
// what depends on the orientation pair and the Jacobian alone (the unit pair,
// pair_v, and the inverse, inverse_v) and the rest (pixel_frac_from_v), so
// that the loops can reuse the former while the Jacobian repeats.

// The pair of a lane that needs it brought to its larger component in
// [0.5, 1), one lane at a time as pixel_frac_1 does it (frexp and ldexp have
// no vector form here; the lanes that need it are rare).
HWY_INLINE void pair_to_unit_exponent_v(Vec &nu, Vec &nv) {
    const Tag d;
    HWY_ALIGN double bu[HWY_MAX_LANES_D(Tag)], bv[HWY_MAX_LANES_D(Tag)];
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

// The lanes of pair_v whose pair left the normal range: a tiny pair first
// (carried over again from its power-of-two scaled form), then a pair whose
// squared length overflows or underflows divided by its larger component.
HWY_NOINLINE void rare_pair_v(Vec nu, Vec nv, Vec dudx, Vec dudy, Vec dvdx, Vec dvdy, Vec &a,
                              Vec &b, Vec &r2) {
    const Tag d;
    const Vec zero = hn::Zero(d), dbl_min = hn::Set(d, DBL_MIN);
    const Mask tiny =
        hn::And(hn::And(hn::And(hn::IsFinite(a), hn::IsFinite(b)),
                        hn::And(hn::Lt(hn::Abs(a), dbl_min), hn::Lt(hn::Abs(b), dbl_min))),
                hn::And(hn::And(hn::IsFinite(nu), hn::IsFinite(nv)),
                        hn::Or(hn::Ne(nu, zero), hn::Ne(nv, zero))));
    if (!hn::AllFalse(d, tiny)) {
        pair_to_unit_exponent_v(nu, nv);
        a = hn::IfThenElse(tiny, hn::Sub(hn::Mul(nu, dudx), hn::Mul(nv, dvdx)), a);
        b = hn::IfThenElse(tiny, hn::Sub(hn::Mul(nv, dvdy), hn::Mul(nu, dudy)), b);
        r2 = hn::Add(hn::Mul(a, a), hn::Mul(b, b));
    }
    const Mask rescale = hn::And(hn::Or(hn::Gt(r2, hn::Set(d, DBL_MAX)), hn::Lt(r2, dbl_min)),
                                 hn::And(hn::And(hn::IsFinite(a), hn::IsFinite(b)),
                                         hn::Or(hn::Ne(a, zero), hn::Ne(b, zero))));
    if (!hn::AllFalse(d, rescale)) {
        const Vec fa = hn::Abs(a), fb = hn::Abs(b);
        const Vec m = hn::IfThenElse(hn::Lt(fa, fb), fb, fa);  // std::max(fa, fb)
        const Vec as = hn::Div(a, m), bs = hn::Div(b, m);
        a = hn::IfThenElse(rescale, as, a);
        b = hn::IfThenElse(rescale, bs, b);
        r2 = hn::IfThenElse(rescale, hn::Add(hn::Mul(as, as), hn::Mul(bs, bs)), r2);
    }
}

HWY_INLINE void pair_v(Vec nu, Vec nv, Vec dudx, Vec dudy, Vec dvdx, Vec dvdy, Vec &a_out,
                       Vec &b_out) {
    const Tag d;
    const Vec zero = hn::Zero(d), dbl_min = hn::Set(d, DBL_MIN);
    Vec a = hn::Sub(hn::Mul(nu, dudx), hn::Mul(nv, dvdx));
    Vec b = hn::Sub(hn::Mul(nv, dvdy), hn::Mul(nu, dudy));

    Vec r2 = hn::Add(hn::Mul(a, a), hn::Mul(b, b));
    // Both repairs of rare_pair_v need r2 outside the normal range (a pair
    // below DBL_MIN has r2 far below it): one test skips them for common
    // vectors.
    if (!hn::AllFalse(d, hn::Or(hn::Gt(r2, hn::Set(d, DBL_MAX)), hn::Lt(r2, dbl_min)))) {
        rare_pair_v(nu, nv, dudx, dudy, dvdx, dvdy, a, b, r2);
    }
    const Vec r = hn::Sqrt(r2);
    a_out = hn::Div(a, r);
    b_out = hn::Div(b, r);
}

// The four elements of J^-1, each its own quotient by det.
HWY_INLINE void inverse_v(Vec dudx, Vec dudy, Vec dvdx, Vec dvdy, Vec &i00, Vec &i01, Vec &i10,
                          Vec &i11) {
    const Vec det = hn::Sub(hn::Mul(dvdy, dudx), hn::Mul(dudy, dvdx));
    i00 = hn::Div(hn::Neg(dudy), det);
    i01 = hn::Div(dvdy, det);
    i10 = hn::Div(hn::Neg(dvdx), det);
    i11 = hn::Div(dudx, det);
}

HWY_INLINE Vec pixel_frac_from_v(Vec a, Vec b, Vec i00, Vec i01, Vec i10, Vec i11, Vec u0, Vec v0,
                                 Vec u, Vec v, Vec x, Vec y) {
    const Tag d;
    const Vec zero = hn::Zero(d), one = hn::Set(d, 1.0), half = hn::Set(d, 0.5);
    const Vec du = hn::Sub(u0, u);
    const Vec dv = hn::Sub(v0, v);
    Vec s0 = hn::Add(hn::Mul(i00, dv), hn::Mul(i01, du));
    Vec t0 = hn::Add(hn::Mul(i10, du), hn::Mul(i11, dv));
    s0 = hn::Sub(hn::Add(s0, x), x);
    t0 = hn::Sub(hn::Add(t0, y), y);

    // The complement flag starts true and flips with each reflection and
    // for a flat edge: true ^ bneg ^ aneg ^ !steep = steep ^ bneg ^ aneg.
    const Mask bneg = hn::Lt(b, zero);
    b = hn::IfThenElse(bneg, hn::Neg(b), b);
    s0 = hn::IfThenElse(bneg, hn::Neg(s0), s0);
    const Mask aneg = hn::Lt(a, zero);
    a = hn::IfThenElse(aneg, hn::Neg(a), a);
    t0 = hn::IfThenElse(aneg, hn::Neg(t0), t0);
    const Mask steep = hn::Gt(a, b);
    const Mask complement = hn::Xor(hn::Xor(steep, bneg), aneg);
    const Vec P = hn::IfThenElse(steep, a, b);
    const Vec Q = hn::IfThenElse(steep, b, a);
    const Vec C = hn::IfThenElse(steep, s0, t0);
    const Vec D = hn::IfThenElse(steep, t0, s0);

    const Vec E = hn::Add(hn::Add(hn::Div(hn::Mul(hn::Sub(hn::Set(d, -0.5), D), Q), P), C), half);
    const Mask full = hn::Gt(E, one);
    if (hn::AllTrue(d, full)) return hn::IfThenElse(complement, zero, one);  // 1 - 1 or 1
    const Vec F = hn::Add(hn::Add(hn::Div(hn::Mul(hn::Sub(half, D), Q), P), C), half);
    // The corner formulas are taken only where E <= 1 (or NaN) and F > 0;
    // elsewhere their values are never selected, so a vector without such
    // lanes (clear of the edge) skips their division.
    Vec beyond = one, below = zero;
    if (!hn::AllFalse(d, hn::AndNot(full, hn::Gt(F, zero)))) {
        // (0.5 * P) / Q of the corner beyond p = 1 and (P * 0.5) / Q of the
        // corner below p = F are the same quotient: one division serves both.
        const Vec h = hn::Div(hn::Mul(half, P), Q);
        const Vec oneE = hn::Sub(one, E);
        beyond = hn::IfThenElse(hn::Eq(E, one), one, hn::Sub(one, hn::Mul(hn::Mul(h, oneE), oneE)));
        below = hn::Mul(F, hn::Mul(h, F));
    }
    const Vec trapezoid = hn::Mul(hn::Add(F, E), half);
    // The if/else chain of pixel_frac_1 as blends, from its last branch to
    // its first: each later blend overrides the earlier ones, so every lane
    // ends with the branch that the scalar code takes.
    Vec raw = hn::IfThenElse(hn::Gt(F, zero), below, zero);
    raw = hn::IfThenElse(hn::Gt(E, zero), trapezoid, raw);
    raw = hn::IfThenElse(hn::Ge(F, one), beyond, raw);
    raw = hn::IfThenElse(hn::Gt(E, one), one, raw);

    raw = hn::IfThenElse(hn::Lt(raw, zero), zero, raw);
    raw = hn::IfThenElse(hn::Gt(raw, one), one, raw);
    return hn::IfThenElse(complement, hn::Sub(one, raw), raw);
}

// clear_of_edge_1, lane by lane: the lanes that pass, and their fraction in
// frac. The products of a, b, g and det are fused where the target fuses
// them: one rounding where the derivation allows two, so its bounds hold. kOneEdge: the edge is the
// loop's one edge, and kN is its 2^-24 N (infinite where N is out of range, which fails every
// lane); otherwise nu and nv are the lanes' own and kN is not used.
template <bool kOneEdge>
HWY_INLINE Mask clear_of_edge_v(Vec u0, Vec v0, Vec nu, Vec nv, Vec u, Vec v, Vec x, Vec y,
                                Vec dudx, Vec dudy, Vec dvdx, Vec dvdy, double kN, Vec &frac) {
    const Tag d;
    const Vec du = hn::Sub(u0, u);
    const Vec dv = hn::Sub(v0, v);
    const Vec ab = hn::Add(hn::Abs(hn::MulSub(nu, dudx, hn::Mul(nv, dvdx))),
                           hn::Abs(hn::MulSub(nv, dvdy, hn::Mul(nu, dudy))));
    const Vec g = hn::MulSub(nu, du, hn::Mul(nv, dv));
    const Vec adet = hn::Abs(hn::MulSub(dvdy, dudx, hn::Mul(dudy, dvdx)));
    const Vec c =
        hn::Max(hn::Add(hn::Abs(dudx), hn::Abs(dudy)), hn::Add(hn::Abs(dvdx), hn::Abs(dvdy)));
    const Vec duv = hn::Add(hn::Abs(du), hn::Abs(dv));
    const Vec X = hn::Add(hn::Add(hn::Abs(x), hn::Abs(y)), hn::Set(d, 1.0));
    Vec kNc, big = hn::Max(c, duv);
    if constexpr (kOneEdge) {
        kNc = hn::Mul(hn::Set(d, kN), c);
    } else {
        const Vec N = hn::Add(hn::Abs(nu), hn::Abs(nv));
        kNc = hn::Mul(hn::Mul(hn::Set(d, kClearMargin), N), c);
        big = hn::Max(big, N);
    }
    const Vec margin =
        hn::Mul(kNc, hn::Add(hn::Mul(c, duv), hn::Mul(adet, hn::Mul(X, hn::Set(d, kClearX)))));
    const Mask clear = hn::And(
        hn::And(hn::Gt(hn::Mul(hn::Sub(hn::Abs(g), hn::Mul(ab, hn::Set(d, 0.5))), adet), margin),
                hn::Ge(kNc, hn::Set(d, kClearLow))),
        hn::And(hn::Le(big, hn::Set(d, kClearRange)), hn::Ge(adet, hn::Set(d, kClearDet))));
    frac = hn::IfThenZeroElse(hn::Gt(g, hn::Zero(d)), hn::Set(d, 1.0));
    return clear;
}

// The Jacobian of the previous vector, for loops that reuse what they
// derived from it (unit pairs, the inverse, the footprint radius) while it
// repeats bit for bit, as in an image with one Jacobian for all pixels: equal
// inputs give equal quotients. Bits, not values: 0.0 and -0.0 compare equal
// but divide differently.
class JacobianCache {
public:
    // True when j0..j3 hold the previous bits in every lane, and so does what
    // was derived from the previous ones; otherwise j0..j3 become the
    // previous ones and the answer is false.
    HWY_INLINE bool repeats(Vec j0, Vec j1, Vec j2, Vec j3) {
        if (held_ && hn::AllTrue(Bits(), hn::Eq(differ(j0, j1, j2, j3), hn::Zero(Bits()))))
            return true;
        take(j0, j1, j2, j3);
        return false;
    }

    // The same for the lanes of `lanes` alone.
    HWY_INLINE bool repeats(Mask lanes, Vec j0, Vec j1, Vec j2, Vec j3) {
        const Bits du;
        if (held_ && hn::AllTrue(du, hn::Or(hn::Eq(differ(j0, j1, j2, j3), hn::Zero(du)),
                                            hn::RebindMask(du, hn::Not(lanes)))))
            return true;
        take(j0, j1, j2, j3);
        return false;
    }

    // Element k (dudx dudy dvdx dvdy) of the previous Jacobian.
    HWY_INLINE Vec operator[](int k) const { return get(k); }

private:
    using Bits = hn::RebindToUnsigned<Tag>;

    // The bits in which j0..j3 differ from the previous ones, or-ed together.
    HWY_INLINE hn::Vec<Bits> differ(Vec j0, Vec j1, Vec j2, Vec j3) const {
        const Bits du;
        const auto x = [&](Vec j, int k) HWY_ATTR {
            return hn::Xor(hn::BitCast(du, j), hn::BitCast(du, get(k)));
        };
        return hn::Or(hn::Or(x(j0, 0), x(j1, 1)), hn::Or(x(j2, 2), x(j3, 3)));
    }

    HWY_INLINE void take(Vec j0, Vec j1, Vec j2, Vec j3) {
        set(0, j0), set(1, j1), set(2, j2), set(3, j3);
        held_ = true;
    }

#if HWY_HAVE_SCALABLE
    // Sizeless vector types cannot be members: the previous Jacobian in memory.
    HWY_ALIGN double prev_[4][HWY_MAX_LANES_D(Tag)];
    HWY_INLINE Vec get(int k) const { return hn::Load(Tag(), prev_[k]); }
    HWY_INLINE void set(int k, Vec j) { hn::Store(j, Tag(), prev_[k]); }
#else
    Vec prev_[4];
    HWY_INLINE Vec get(int k) const { return prev_[k]; }
    HWY_INLINE void set(int k, Vec j) { prev_[k] = j; }
#endif
    bool held_ = false;
};

// enclosed_circle_1, lane by lane. A vector whose pixels are all clearly
// inside or outside costs the two footprint roots and the comparisons only.
// fr and inverse(i00, i01, i10, i11) come from the caller, which keeps
// them while the Jacobian repeats and forms the inverse only when asked.
template <class Inverse>
HWY_INLINE Vec enclosed_circle_v(Vec x, Vec y, Vec u, Vec v, double uc, double vc, double radius,
                                 Vec dudx, Vec dudy, Vec dvdx, Vec dvdy, Vec fr,
                                 const Inverse &inverse) {
    const Tag d;
    const Vec zero = hn::Zero(d), one = hn::Set(d, 1.0);
    const Vec ucv = hn::Set(d, uc), vcv = hn::Set(d, vc), rad = hn::Set(d, radius);
    const Vec ou = hn::Sub(u, ucv);
    const Vec ov = hn::Sub(v, vcv);
    const Vec d2 = hn::Add(hn::Mul(ou, ou), hn::Mul(ov, ov));

    const Vec rmf = hn::Sub(rad, fr);
    const Mask inside = hn::And(hn::Gt(rad, fr), hn::Gt(hn::Mul(rmf, rmf), d2));
    const Vec fmr = hn::Sub(fr, rad);
    const Mask small = hn::AndNot(
        inside, hn::And(hn::Le(rad, fr), hn::Or(hn::Lt(d2, hn::Mul(fmr, fmr)),
                                                hn::And(hn::Eq(rad, fr), hn::Eq(d2, zero)))));
    const Mask decided = hn::Or(inside, small);
    const Vec fpr = hn::Add(fr, rad);
    const Mask rim = hn::Not(hn::Or(decided, hn::Gt(d2, hn::Mul(fpr, fpr))));

    Vec out = hn::IfThenElseZero(inside, one);
    if (radius > 0.0 && !hn::AllFalse(d, small)) {  // else the small disk gives 0
        const Vec det = hn::Sub(hn::Mul(dvdy, dudx), hn::Mul(dudy, dvdx));
        const Vec share = hn::Div(hn::Set(d, M_PI * (radius * radius)), hn::Abs(det));
        const Vec val =
            hn::IfThenElse(hn::Lt(share, one), share, hn::IfThenElseZero(hn::Ge(share, one), one));
        out = hn::IfThenElse(small, val, out);
    }
    if (!hn::AllFalse(d, rim)) {
        const Vec dist = hn::Sqrt(d2);
        const Vec u0 = hn::Add(hn::Div(hn::Mul(ou, rad), dist), ucv);
        const Vec v0 = hn::Add(hn::Div(hn::Mul(ov, rad), dist), vcv);
        const Vec nu = hn::Div(hn::Neg(ou), dist);
        const Vec nv = hn::Div(ov, dist);
        Vec a, b, i00, i01, i10, i11;
        pair_v(nu, nv, dudx, dudy, dvdx, dvdy, a, b);
        inverse(i00, i01, i10, i11);
        out = hn::IfThenElse(rim, pixel_frac_from_v(a, b, i00, i01, i10, i11, u0, v0, u, v, x, y),
                             out);
    }
    return out;
}

// in_strut_disk, lane by lane.
HWY_INLINE Mask in_strut_disk_v(const Strut &k, Vec u, Vec v) {
    const Tag d;
    const Vec cu = hn::Sub(u, hn::Set(d, k.mu)), cv = hn::Sub(v, hn::Set(d, k.mv));
    return hn::Not(hn::Ge(hn::Add(hn::Mul(cu, cu), hn::Mul(cv, cv)), hn::Set(d, k.rr)));
}

// enclosed_strut_1 (strut_1), lane by lane, for the centres of `inside`
// (in the disk; the caller has tested it before it loaded the Jacobian); the
// kernels run only for a vector that holds a pixel near an edge. fr and
// frame(inverse, unit pairs of both edges) come from the caller, which keeps
// them while the Jacobian repeats and forms the frame only when asked.
template <class Frame>
HWY_INLINE Vec enclosed_strut_v(const Strut &k, Vec x, Vec y, Vec u, Vec v, Mask inside, Vec fr,
                                const Frame &frame) {
    const Tag d;
    const Vec zero = hn::Zero(d), one = hn::Set(d, 1.0);
    const Mask none = hn::Or(hn::Not(inside), hn::IsNaN(fr));
    const Vec T = hn::Add(fr, fr);
    const Vec u1 = hn::Set(d, k.u1), v1 = hn::Set(d, k.v1), nu1 = hn::Set(d, k.nu1),
              nv1 = hn::Set(d, k.nv1), u2 = hn::Set(d, k.u2), v2 = hn::Set(d, k.v2),
              nu2 = hn::Set(d, k.nu2), nv2 = hn::Set(d, k.nv2);
    const Vec w1 = hn::Sub(hn::Mul(hn::Sub(v, v1), nv1), hn::Mul(hn::Sub(u, u1), nu1));
    const Vec w2 = hn::Sub(hn::Mul(hn::Sub(v, v2), nv2), hn::Mul(hn::Sub(u, u2), nu2));
    const Mask near = hn::Or(hn::Gt(hn::Mul(T, hn::Set(d, k.L1)), hn::Abs(w1)),
                             hn::Gt(hn::Mul(T, hn::Set(d, k.L2)), hn::Abs(w2)));
    Vec out = hn::Sub(hn::IfThenElseZero(hn::Lt(w1, zero), one),
                      hn::IfThenElseZero(hn::Lt(w2, zero), one));
    if (!hn::AllFalse(d, hn::AndNot(none, near))) {
        Vec i00, i01, i10, i11, a1, b1, a2, b2;
        frame(i00, i01, i10, i11, a1, b1, a2, b2);
        const Vec f1 = pixel_frac_from_v(a1, b1, i00, i01, i10, i11, u1, v1, u, v, x, y);
        const Vec f2 = pixel_frac_from_v(a2, b2, i00, i01, i10, i11, u2, v2, u, v, x, y);
        out = hn::IfThenElse(near, hn::Sub(f1, f2), out);
    }
    return hn::IfThenElse(none, zero, out);
}

// The loops. Each output vector comes from kernel(at), where at holds the
// current position: at.load(p) is the vector of array p there. Two whole
// vectors per step (their independent divisions overlap in the pipeline),
// then one, then the last n mod N elements as a part, whose loads (LoadN)
// read the lanes past n-1 as zero and touch no memory there, and whose store
// (StoreN) writes only the elements before n. All inputs of a step are
// loaded before its results are stored, so out may be one of the inputs.
//
// Streaming stores write a large output without first reading its old
// contents into the cache, as an ordinary store does; of the streams between
// the loop and memory (every input, out read, out written) the read of out
// goes away. They need vector-aligned addresses, so a first part brings out
// to alignment; the fence afterwards orders the streamed stores before
// anything that follows the call.

// The position i of a step: a whole vector (kWhole) or its first r lanes.
template <bool kWhole>
struct At {
    size_t i, r;

    HWY_INLINE Vec load(const double *p) const {
        if constexpr (kWhole)
            return hn::LoadU(Tag(), p + i);
        else
            return hn::LoadN(Tag(), p + i, r);
    }
    // m in the lanes that hold pixels, false in the others.
    HWY_INLINE Mask only_pixels(Mask m) const {
        if constexpr (kWhole)
            return m;
        else
            return hn::And(m, hn::FirstN(Tag(), r));
    }
    // True when m holds in every lane that holds a pixel.
    HWY_INLINE bool all_pixels(Mask m) const {
        if constexpr (kWhole)
            return hn::AllTrue(Tag(), m);
        else
            return hn::AllTrue(Tag(), hn::Or(m, hn::Not(hn::FirstN(Tag(), r))));
    }
    // The lanes of m (pixels only) from p, zero elsewhere: for targets whose
    // masked loads leave the memory of the other lanes alone.
    HWY_INLINE Vec masked(Mask m, const double *p) const { return hn::MaskedLoad(m, Tag(), p + i); }
};

// strut_1 for the r pixels from i on, as one vector (zero past r). Out of
// line: it serves the rare vectors on a disk's rim, and the loop stays small.
HWY_NOINLINE Vec strut_by_pixel_v(const Strut &k, const double *const *in, size_t i, size_t r) {
    HWY_ALIGN double lane[HWY_MAX_LANES_D(Tag)] = {};
    for (size_t l = 0; l < r; ++l)
        lane[l] = strut_1(k, in[0][i + l], in[1][i + l], in[2][i + l], in[3][i + l], in + 4, i + l);
    return hn::Load(Tag(), lane);
}

// No first try (the Clear of run for the loops without one).
struct NoClear {};

template <bool kStream, class Kernel, class Clear>
HWY_INLINE size_t run_whole(double *HWY_RESTRICT O, size_t i, size_t n, const Kernel &kernel,
                            const Clear &clear) {
    const Tag d;
    const size_t N = hn::Lanes(d);
    const auto store = [&](Vec r, size_t at) HWY_ATTR {
        if constexpr (kStream)
            hn::Stream(r, d, O + at);
        else
            hn::StoreU(r, d, O + at);
    };
    // The kernel on pairs of vectors from i while a pair fits before end.
    const auto kernel_pairs = [&](size_t end) HWY_ATTR {
        for (; i + 2 * N <= end; i += 2 * N) {
            const Vec r0 = kernel(At<true>{i, N});
            const Vec r1 = kernel(At<true>{i + N, N});
            store(r0, i);
            store(r1, i + N);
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
            Vec r0, r1;
            const Mask m0 = clear(At<true>{i, N}, r0), m1 = clear(At<true>{i + N, N}, r1);
            if (hn::AllTrue(d, hn::And(m0, m1))) {
                store(r0, i);
                store(r1, i + N);
                i += 2 * N;
                after = 0;
                continue;
            }
            after = after == 0 ? 1 : std::min<size_t>(2 * after, 32);
            kernel_pairs(std::min(n, i + 2 * (after + 1) * N));
        }
    }
    for (; i + N <= n; i += N) store(kernel(At<true>{i, N}), i);
    return i;
}

template <class Kernel>
HWY_INLINE void run_part(double *HWY_RESTRICT O, size_t i, size_t r, const Kernel &kernel) {
    hn::StoreN(kernel(At<false>{i, r}), Tag(), O + i, r);
}

template <class Kernel, class Clear = NoClear>
HWY_INLINE void run(double *HWY_RESTRICT O, size_t n, bool stream, const Kernel &kernel,
                    const Clear &clear = Clear()) {
    const Tag d;
    const size_t N = hn::Lanes(d);
    const std::uintptr_t addr = reinterpret_cast<std::uintptr_t>(O);
    size_t i = 0;
    if (stream && addr % sizeof(double) == 0) {
        const size_t past = (addr / sizeof(double)) % N;  // elements past an aligned vector
        if (past != 0) {
            i = std::min(n, N - past);
            run_part(O, 0, i, kernel);
        }
        i = run_whole<true>(O, i, n, kernel, clear);
        hwy::FlushStream();
    } else {
        i = run_whole<false>(O, i, n, kernel, clear);
    }
    if (i < n) run_part(O, i, n - i, kernel);
}

// The SIMD loops of the four coverage functions: the arrays in[] in the
// order of the bindings, out and n as in the _run forms.

void pixel_frac_shared_simd(const double *e, const double *const *in, double *O, size_t n,
                            bool stream) {
    const Tag d;
    const double *U = in[0], *V = in[1], *X = in[2], *Y = in[3], *const *J = in + 4;
    const Vec u0 = hn::Set(d, e[0]), v0 = hn::Set(d, e[1]), nu = hn::Set(d, e[2]),
              nv = hn::Set(d, e[3]);
    // The unit pair and the inverse depend on the Jacobian alone here: kept
    // while it repeats.
    JacobianCache jac;
    Vec a = hn::Zero(d), b = a, i00 = a, i01 = a, i10 = a, i11 = a;
    const auto kernel = [&](const auto &at) FENWOK_KERNEL {
        const Vec j0 = at.load(J[0]), j1 = at.load(J[1]), j2 = at.load(J[2]), j3 = at.load(J[3]);
        if (!jac.repeats(j0, j1, j2, j3)) {
            pair_v(nu, nv, j0, j1, j2, j3, a, b);
            inverse_v(j0, j1, j2, j3, i00, i01, i10, i11);
        }
        return pixel_frac_from_v(a, b, i00, i01, i10, i11, u0, v0, at.load(U), at.load(V),
                                 at.load(X), at.load(Y));
    };
    // A vector whose pixels are all clear of the edge needs neither (clear
    // gives the lanes that are, run tries pairs of vectors). N of
    // clear_of_edge_1 is tested once, for the one edge.
    const double N = std::fabs(e[2]) + std::fabs(e[3]);
    const double kN = N <= kClearRange ? kClearMargin * N : HUGE_VAL;
    const double *const J0 = J[0], *const J1 = J[1], *const J2 = J[2], *const J3 = J[3];
    const auto clear = [&, kN, J0, J1, J2, J3](const At<true> &at, Vec &r) FENWOK_KERNEL {
        return clear_of_edge_v<true>(u0, v0, nu, nv, at.load(U), at.load(V), at.load(X), at.load(Y),
                                     at.load(J0), at.load(J1), at.load(J2), at.load(J3), kN, r);
    };
    run(O, n, stream, kernel, clear);
}

void pixel_frac_each_simd(const double *const *in, double *O, size_t n, bool stream) {
    const Tag d;
    const double *const *J = in + 8;
    // The inverse depends on the Jacobian alone: kept while it repeats.
    JacobianCache jac;
    Vec i00 = hn::Zero(d), i01 = i00, i10 = i00, i11 = i00;
    const auto kernel = [&](const auto &at) FENWOK_KERNEL {
        const Vec j0 = at.load(J[0]), j1 = at.load(J[1]), j2 = at.load(J[2]), j3 = at.load(J[3]);
        if (!jac.repeats(j0, j1, j2, j3)) inverse_v(j0, j1, j2, j3, i00, i01, i10, i11);
        Vec a, b;
        pair_v(at.load(in[2]), at.load(in[3]), j0, j1, j2, j3, a, b);
        return pixel_frac_from_v(a, b, i00, i01, i10, i11, at.load(in[0]), at.load(in[1]),
                                 at.load(in[4]), at.load(in[5]), at.load(in[6]), at.load(in[7]));
    };
    // A vector whose pixels are all clear of their edges needs neither.
    const auto clear = [&](const At<true> &at, Vec &r) FENWOK_KERNEL {
        return clear_of_edge_v<false>(at.load(in[0]), at.load(in[1]), at.load(in[2]),
                                      at.load(in[3]), at.load(in[4]), at.load(in[5]),
                                      at.load(in[6]), at.load(in[7]), at.load(J[0]), at.load(J[1]),
                                      at.load(J[2]), at.load(J[3]), 0.0, r);
    };
    run(O, n, stream, kernel, clear);
}

void enclosed_circle_simd(const double *c, const double *const *in, double *O, size_t n,
                          bool stream) {
    const Tag d;
    const double *X = in[0], *Y = in[1], *U = in[2], *V = in[3], *const *J = in + 4;
    // The footprint radius is kept while the Jacobian repeats, the inverse
    // formed only for a vector near the rim.
    JacobianCache jac;
    Vec fr = hn::Zero(d), i00 = fr, i01 = fr, i10 = fr, i11 = fr;
    bool have_inverse = false;
    const auto inverse = [&](Vec &o00, Vec &o01, Vec &o10, Vec &o11) HWY_ATTR {
        if (!have_inverse) inverse_v(jac[0], jac[1], jac[2], jac[3], i00, i01, i10, i11);
        have_inverse = true;
        o00 = i00, o01 = i01, o10 = i10, o11 = i11;
    };
    run(O, n, stream, [&](const auto &at) FENWOK_KERNEL {
        const Vec j0 = at.load(J[0]), j1 = at.load(J[1]), j2 = at.load(J[2]), j3 = at.load(J[3]);
        if (!jac.repeats(j0, j1, j2, j3)) {
            fr = footprint_radius_v(j0, j1, j2, j3);
            have_inverse = false;
        }
        return enclosed_circle_v(at.load(X), at.load(Y), at.load(U), at.load(V), c[0], c[1], c[2],
                                 j0, j1, j2, j3, fr, inverse);
    });
}

void enclosed_strut_simd(const Strut &k, const double *const *in, double *O, size_t n,
                         bool stream) {
    const Tag d;
    const double *X = in[0], *Y = in[1], *U = in[2], *V = in[3], *const *J = in + 4;
    const Vec nu1 = hn::Set(d, k.nu1), nv1 = hn::Set(d, k.nv1), nu2 = hn::Set(d, k.nu2),
              nv2 = hn::Set(d, k.nv2);
    // The footprint radius is kept while the Jacobian repeats in the lanes
    // inside the disk, the frame formed only for a vector near an edge.
    JacobianCache jac;
    Vec fr = hn::Zero(d), i00 = fr, i01 = fr, i10 = fr, i11 = fr, a1 = fr, b1 = fr, a2 = fr,
        b2 = fr;
    bool have_frame = false;
    const auto frame = [&](Vec &o00, Vec &o01, Vec &o10, Vec &o11, Vec &oa1, Vec &ob1, Vec &oa2,
                           Vec &ob2) HWY_ATTR {
        if (!have_frame) {
            const Vec j0 = jac[0], j1 = jac[1], j2 = jac[2], j3 = jac[3];
            inverse_v(j0, j1, j2, j3, i00, i01, i10, i11);
            pair_v(nu1, nv1, j0, j1, j2, j3, a1, b1);
            pair_v(nu2, nv2, j0, j1, j2, j3, a2, b2);
        }
        have_frame = true;
        o00 = i00, o01 = i01, o10 = i10, o11 = i11, oa1 = a1, ob1 = b1, oa2 = a2, ob2 = b2;
    };
    run(O, n, stream, [&](const auto &at) FENWOK_KERNEL {
        // The Jacobian of a pixel is read only if its centre is inside the
        // disk (a caller may pass Jacobian arrays that are valid only
        // there), and a vector with no such pixel costs the disk test alone.
        const Vec u = at.load(U), v = at.load(V);
        const Mask inside = at.only_pixels(in_strut_disk_v(k, u, v));
        Vec j0, j1, j2, j3;
        bool same;
        if (at.all_pixels(inside)) {
            j0 = at.load(J[0]), j1 = at.load(J[1]), j2 = at.load(J[2]), j3 = at.load(J[3]);
            same = jac.repeats(j0, j1, j2, j3);
        } else if (hn::AllFalse(d, inside)) {
            return hn::Zero(d);
        } else {
#if HWY_MEM_OPS_MIGHT_FAULT
            // This target's masked loads may touch the lanes they leave
            // out: the pixels of a vector on the rim one at a time.
            return strut_by_pixel_v(k, in, at.i, at.r);
#else
            j0 = at.masked(inside, J[0]), j1 = at.masked(inside, J[1]);
            j2 = at.masked(inside, J[2]), j3 = at.masked(inside, J[3]);
            same = jac.repeats(inside, j0, j1, j2, j3);
#endif
        }
        if (!same) {
            fr = footprint_radius_v(j0, j1, j2, j3);
            have_frame = false;
        }
        return enclosed_strut_v(k, at.load(X), at.load(Y), u, v, inside, fr, frame);
    });
}

}  // namespace HWY_NAMESPACE
}  // namespace simd
}  // namespace fenwok
HWY_AFTER_NAMESPACE();

#endif  // FENWOK_HAVE_HWY

#if FENWOK_HAVE_HWY && !defined(FENWOK_TARGET_PASS)
namespace fenwok {
namespace simd {

// One table per function of the addresses of all its per-target copies;
// HWY_DYNAMIC_DISPATCH calls the copy of the best target that the CPU
// supports (chosen at the first call).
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
#endif
