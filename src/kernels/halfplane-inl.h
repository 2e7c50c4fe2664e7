// The SIMD loops of the half-plane kernel (halfplane.h) and of the tangent
// kernels (tangent.h), once per SIMD target (the toggle as in ops-inl.h):
// halfplane_kernel.h over Highway vectors, run by the loop driver of
// loop-inl.h. halfplane_simd.cpp is their dispatch unit.
//
// Map:
//   halfplane_kernel.h, included here   the kernels over this target's V
//   strut_by_pixel_v                    a strut vector pixel by pixel
//   pixel_frac_shared_simd ... enclosed_strut_simd   the four loops
#if defined(FENWOK_KERNELS_HALFPLANE_INL_H_) == defined(HWY_TARGET_TOGGLE)
#ifdef FENWOK_KERNELS_HALFPLANE_INL_H_
#undef FENWOK_KERNELS_HALFPLANE_INL_H_
#else
#define FENWOK_KERNELS_HALFPLANE_INL_H_
#endif

#include <hwy/highway.h>

#include <cfloat>
#include <cmath>
#include <cstddef>

#include "kernels/halfplane.h"
#include "kernels/loop-inl.h"
#include "kernels/ops-inl.h"
#include "kernels/tangent.h"

HWY_BEFORE_NAMESPACE();
namespace fenwok {
namespace simd {
namespace HWY_NAMESPACE {

#define FK_INLINE HWY_INLINE
#define FK_NOINLINE HWY_NOINLINE
#define FK_LAMBDA HWY_ATTR
#include "kernels/halfplane_kernel.h"
#undef FK_LAMBDA
#undef FK_NOINLINE
#undef FK_INLINE

// strut_1 for the r pixels from i on, as one vector (zero past r). Out of
// line: it serves the rare vectors on a disk's rim, and the loop stays small.
HWY_NOINLINE V strut_by_pixel_v(const Strut &st, const double *const *in, size_t i, size_t r) {
    HWY_ALIGN double lane[HWY_MAX_LANES_D(D)] = {};
    for (size_t l = 0; l < r; ++l)
        lane[l] =
            strut_1(st, in[0][i + l], in[1][i + l], in[2][i + l], in[3][i + l], in + 4, i + l);
    return hn::Load(D(), lane);
}

// The SIMD loops of the four coverage functions: the arrays in[] in the
// order of the bindings, out and n as in the _run forms.

void pixel_frac_shared_simd(const double *e, const double *const *in, double *O, size_t n,
                            bool stream) {
    const double *U = in[0], *Vv = in[1], *X = in[2], *Y = in[3], *const *J = in + 4;
    const V u0 = k(e[0]), v0 = k(e[1]), nu = k(e[2]), nv = k(e[3]);
    // The unit pair and the inverse depend on the Jacobian alone here: kept
    // while it repeats.
    JacobianCache jac;
    V a = k(0.0), b = a, i00 = a, i01 = a, i10 = a, i11 = a;
    const auto kernel = [&](const auto &at) FENWOK_KERNEL {
        const V j0 = at.load(J[0]), j1 = at.load(J[1]), j2 = at.load(J[2]), j3 = at.load(J[3]);
        if (!jac.repeats(j0, j1, j2, j3)) {
            pair_v(nu, nv, j0, j1, j2, j3, a, b);
            inverse_v(j0, j1, j2, j3, i00, i01, i10, i11);
        }
        return pixel_frac_from_v(a, b, i00, i01, i10, i11, u0, v0, at.load(U), at.load(Vv),
                                 at.load(X), at.load(Y));
    };
    // A vector whose pixels are all clear of the edge needs neither (clear
    // gives the lanes that are, run tries pairs of vectors). N of
    // clear_of_edge_1 is tested once, for the one edge.
    const double N = std::fabs(e[2]) + std::fabs(e[3]);
    const double kN = N <= kClearRange ? kClearMargin * N : HUGE_VAL;
    const double *const J0 = J[0], *const J1 = J[1], *const J2 = J[2], *const J3 = J[3];
    const auto clear = [&, kN, J0, J1, J2, J3](const At<true> &at, V &r) FENWOK_KERNEL {
        return clear_of_edge_v<true>(u0, v0, nu, nv, at.load(U), at.load(Vv), at.load(X),
                                     at.load(Y), at.load(J0), at.load(J1), at.load(J2), at.load(J3),
                                     kN, r);
    };
    run(O, n, stream, kernel, clear);
}

void pixel_frac_each_simd(const double *const *in, double *O, size_t n, bool stream) {
    const double *const *J = in + 8;
    // The inverse depends on the Jacobian alone: kept while it repeats.
    JacobianCache jac;
    V i00 = k(0.0), i01 = i00, i10 = i00, i11 = i00;
    const auto kernel = [&](const auto &at) FENWOK_KERNEL {
        const V j0 = at.load(J[0]), j1 = at.load(J[1]), j2 = at.load(J[2]), j3 = at.load(J[3]);
        if (!jac.repeats(j0, j1, j2, j3)) inverse_v(j0, j1, j2, j3, i00, i01, i10, i11);
        V a, b;
        pair_v(at.load(in[2]), at.load(in[3]), j0, j1, j2, j3, a, b);
        return pixel_frac_from_v(a, b, i00, i01, i10, i11, at.load(in[0]), at.load(in[1]),
                                 at.load(in[4]), at.load(in[5]), at.load(in[6]), at.load(in[7]));
    };
    // A vector whose pixels are all clear of their edges needs neither.
    const auto clear = [&](const At<true> &at, V &r) FENWOK_KERNEL {
        return clear_of_edge_v<false>(at.load(in[0]), at.load(in[1]), at.load(in[2]),
                                      at.load(in[3]), at.load(in[4]), at.load(in[5]),
                                      at.load(in[6]), at.load(in[7]), at.load(J[0]), at.load(J[1]),
                                      at.load(J[2]), at.load(J[3]), 0.0, r);
    };
    run(O, n, stream, kernel, clear);
}

void enclosed_circle_simd(const double *c, const double *const *in, double *O, size_t n,
                          bool stream) {
    const double *X = in[0], *Y = in[1], *U = in[2], *Vv = in[3], *const *J = in + 4;
    // The footprint radius is kept while the Jacobian repeats, the inverse
    // formed only for a vector near the rim.
    JacobianCache jac;
    V fr = k(0.0), i00 = fr, i01 = fr, i10 = fr, i11 = fr;
    bool have_inverse = false;
    const auto inverse = [&](V &o00, V &o01, V &o10, V &o11) HWY_ATTR {
        if (!have_inverse) inverse_v(jac[0], jac[1], jac[2], jac[3], i00, i01, i10, i11);
        have_inverse = true;
        o00 = i00, o01 = i01, o10 = i10, o11 = i11;
    };
    run(O, n, stream, [&](const auto &at) FENWOK_KERNEL {
        const V j0 = at.load(J[0]), j1 = at.load(J[1]), j2 = at.load(J[2]), j3 = at.load(J[3]);
        if (!jac.repeats(j0, j1, j2, j3)) {
            fr = footprint_radius_v(j0, j1, j2, j3);
            have_inverse = false;
        }
        return enclosed_circle_v(at.load(X), at.load(Y), at.load(U), at.load(Vv), c[0], c[1], c[2],
                                 j0, j1, j2, j3, fr, inverse);
    });
}

void enclosed_strut_simd(const Strut &st, const double *const *in, double *O, size_t n,
                         bool stream) {
    const double *X = in[0], *Y = in[1], *U = in[2], *Vv = in[3], *const *J = in + 4;
    const V nu1 = k(st.nu1), nv1 = k(st.nv1), nu2 = k(st.nu2), nv2 = k(st.nv2);
    // The footprint radius is kept while the Jacobian repeats in the lanes
    // inside the disk, the frame formed only for a vector near an edge.
    JacobianCache jac;
    V fr = k(0.0), i00 = fr, i01 = fr, i10 = fr, i11 = fr, a1 = fr, b1 = fr, a2 = fr, b2 = fr;
    bool have_frame = false;
    const auto frame = [&](V &o00, V &o01, V &o10, V &o11, V &oa1, V &ob1, V &oa2,
                           V &ob2) HWY_ATTR {
        if (!have_frame) {
            const V j0 = jac[0], j1 = jac[1], j2 = jac[2], j3 = jac[3];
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
        const V u = at.load(U), v = at.load(Vv);
        const M inside = at.only_pixels(in_strut_disk_v(st, u, v));
        V j0, j1, j2, j3;
        bool same;
        if (at.all_pixels(inside)) {
            j0 = at.load(J[0]), j1 = at.load(J[1]), j2 = at.load(J[2]), j3 = at.load(J[3]);
            same = jac.repeats(j0, j1, j2, j3);
        } else if (none(inside)) {
            return k(0.0);
        } else {
#if HWY_MEM_OPS_MIGHT_FAULT
            // This target's masked loads may touch the lanes they leave
            // out: the pixels of a vector on the rim one at a time.
            return strut_by_pixel_v(st, in, at.i, at.r);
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
        return enclosed_strut_v(st, at.load(X), at.load(Y), u, v, inside, fr, frame);
    });
}

}  // namespace HWY_NAMESPACE
}  // namespace simd
}  // namespace fenwok
HWY_AFTER_NAMESPACE();

#endif  // FENWOK_KERNELS_HALFPLANE_INL_H_
