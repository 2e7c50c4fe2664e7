// The half-plane kernel and the tangent kernels built on it, written once
// over a vector type, as disk_kernel.h is.
//
// No include guard: halfplane.cpp and tangent.cpp include this file into
// the namespace of the scalar forms (V = double, M = bool, ops_scalar.h),
// halfplane-inl.h into each SIMD target's namespace (V a Highway vector of
// doubles, ops-inl.h), after defining FK_INLINE, FK_NOINLINE and FK_LAMBDA
// there. Every function below is then the same sequence of IEEE operations
// in both forms, so the SIMD results are the scalar forms' bit for bit: the
// same divisions (never a reciprocal), no fused multiply-add (the build
// keeps -ffp-contract=off for every target; mulsub_any, which may fuse,
// serves a decision alone), and every branch a mask: both sides are
// computed and sel keeps the side the scalar code would take, so a NaN or
// infinity on the other side never reaches the result. A branch on none(m)
// or all(m) only skips work whose result no lane selects.
//
// Map:
//   footprint_radius_v                 the footprint (tangent.h)
//   rare_pair_v, pair_v, inverse_v,
//     pixel_frac_from_v, pixel_frac_v  pixel_frac_1, split for reuse
//   clear_of_edge_v                    clear_of_edge_1 (its derivation in halfplane.cpp)
//   enclosed_circle_v                  enclosed_circle_1
//   in_strut_disk_v, enclosed_strut_v  strut_1
// Geometry: halfplane.cpp at pixel_frac_1 and tangent.cpp; the plain-Python
// transcription tests/reference.py mirrors every step.

// Largest singular value of the Jacobian. With p = J00 + J11, q = J01 - J10,
// r = J00 - J11, s = J01 + J10 the singular values are
// (sqrt(p^2 + q^2) +- sqrt(r^2 + s^2)) / 2; every point of the pixel lies
// within 0.5*sqrt(2)*fr of its centre.
FK_INLINE V footprint_radius_v(V dudx, V dudy, V dvdx, V dvdy) {
    const V p = dudx + dvdy, q = dudy - dvdx;
    const V r = dudx - dvdy, s = dudy + dvdx;
    return (vsqrt(p * p + q * q) + vsqrt(r * r + s * s)) * k(0.5);
}

// The lanes of pair_v whose pair left the normal range. A tiny pair times a
// small Jacobian can fall below the normal range, where the products have
// already lost the pair's direction; the pair is then brought to its larger
// component in [0.5, 1) by a power of two (which leaves its direction as it
// was) and carried over again. A finite, non-zero pair whose squared length
// overflows or leaves the normal range is then divided by its larger
// component, which makes one component +-1 and the sum of squares lie in
// [1, 2].
FK_NOINLINE void rare_pair_v(V nu, V nv, V dudx, V dudy, V dvdx, V dvdy, V &a, V &b, V &r2) {
    const V zero = k(0.0), dbl_min = k(DBL_MIN);
    const M tiny =
        mand(mand(mand(vfinite(a), vfinite(b)), mand(vabs(a) < dbl_min, vabs(b) < dbl_min)),
             mand(mand(vfinite(nu), vfinite(nv)), mor(nu != zero, nv != zero)));
    if (!none(tiny)) {
        unit_exponent(nu, nv);
        a = sel(tiny, nu * dudx - nv * dvdx, a);
        b = sel(tiny, nv * dvdy - nu * dudy, b);
        r2 = a * a + b * b;
    }
    const M rescale = mand(mor(r2 > k(DBL_MAX), r2 < dbl_min),
                           mand(mand(vfinite(a), vfinite(b)), mor(a != zero, b != zero)));
    if (!none(rescale)) {
        const V fa = vabs(a), fb = vabs(b);
        const V m = sel(fa < fb, fb, fa);  // std::max(fa, fb)
        const V as = a / m, bs = b / m;
        a = sel(rescale, as, a);
        b = sel(rescale, bs, b);
        r2 = sel(rescale, as * as + bs * bs, r2);
    }
}

// The orientation pair carried into the pixel frame and made a unit pair:
// (a, b) = J^T (nu, -nv) with the second component negated back, so that
// the covered side reads a*(s - s0) - b*(t - t0) > 0 in pixel coordinates.
FK_INLINE void pair_v(V nu, V nv, V dudx, V dudy, V dvdx, V dvdy, V &a_out, V &b_out) {
    V a = nu * dudx - nv * dvdx;
    V b = nv * dvdy - nu * dudy;
    V r2 = a * a + b * b;
    // Both repairs of rare_pair_v need r2 outside the normal range (a pair
    // below DBL_MIN has r2 far below it): one test skips them for common
    // pairs.
    if (!none(mor(r2 > k(DBL_MAX), r2 < k(DBL_MIN))))
        rare_pair_v(nu, nv, dudx, dudy, dvdx, dvdy, a, b, r2);
    const V r = vsqrt(r2);
    a_out = a / r;
    b_out = b / r;
}

// The four elements of J^-1, each its own quotient by det.
FK_INLINE void inverse_v(V dudx, V dudy, V dvdx, V dvdy, V &i00, V &i01, V &i10, V &i11) {
    const V det = dvdy * dudx - dudy * dvdx;
    i00 = vneg(dudy) / det;
    i01 = dvdy / det;
    i10 = vneg(dvdx) / det;
    i11 = dudx / det;
}

// pixel_frac_1 from the unit pair (a, b) and the inverse, which depend on
// the pair and the Jacobian alone (the loops keep them while the Jacobian
// repeats).
FK_INLINE V pixel_frac_from_v(V a, V b, V i00, V i01, V i10, V i11, V u0, V v0, V u, V v, V x,
                              V y) {
    const V zero = k(0.0), one = k(1.0), half = k(0.5);
    // Line offset in the pixel frame, J^-1 (du, dv), rounded to the
    // resolution of the pixel-frame coordinates.
    const V du = u0 - u;
    const V dv = v0 - v;
    V s0 = i00 * dv + i01 * du;
    V t0 = i10 * du + i11 * dv;
    s0 = (s0 + x) - x;
    t0 = (t0 + y) - y;

    // Fold into a >= 0, b >= 0 by reflecting s and t; each reflection swaps
    // the covered side. A steep edge (runs more along t) covers the side of
    // larger p, the complement of the raw fraction, and a flat one
    // exchanges s and t: the complement is true ^ bneg ^ aneg ^ !steep =
    // steep ^ bneg ^ aneg.
    const M bneg = b < zero;
    b = sel(bneg, vneg(b), b);
    s0 = sel(bneg, vneg(s0), s0);
    const M aneg = a < zero;
    a = sel(aneg, vneg(a), a);
    t0 = sel(aneg, vneg(t0), t0);
    const M steep = a > b;
    const M complement = mxor(mxor(steep, bneg), aneg);
    const V P = sel(steep, a, b);
    const V Q = sel(steep, b, a);
    const V C = sel(steep, s0, t0);
    const V D = sel(steep, t0, s0);

    // Crossings of the edge with q = 0 (E) and q = 1 (F), in p from 0 to 1.
    const V E = (((k(-0.5) - D) * Q) / P + C) + half;
    const M full = E > one;
    if (all(full)) return sel(complement, zero, one);  // 1 - 1 or 1
    const V F = (((half - D) * Q) / P + C) + half;
    // The corner formulas are taken only where E <= 1 (or NaN) and F > 0;
    // elsewhere their values are never selected, so a vector without such
    // lanes (clear of the edge) skips their division.
    V beyond = one, below = zero;
    if (!none(mandnot(full, F > zero))) {
        // (0.5 * P) / Q of the corner beyond p = 1 and (P * 0.5) / Q of the
        // corner below p = F are the same quotient: one division serves both.
        const V h = (half * P) / Q;
        const V oneE = one - E;
        beyond = sel(E == one, one, one - (h * oneE) * oneE);  // empty at E = 1
        below = F * (h * F);
    }
    const V trapezoid = (F + E) * half;
    // The if/else chain of the cases as blends, from its last branch to its
    // first: each later blend overrides the earlier ones, so every lane ends
    // with the first case that holds.
    V raw = sel(F > zero, below, zero);
    raw = sel(E > zero, trapezoid, raw);
    raw = sel(F >= one, beyond, raw);
    raw = sel(E > one, one, raw);

    // A line point far along its edge, or a near-singular Jacobian, makes
    // C huge; the formulas above then round to values outside [0, 1].
    raw = sel(raw < zero, zero, raw);
    raw = sel(raw > one, one, raw);
    return sel(complement, one - raw, raw);
}

// pixel_frac_1 whole.
FK_INLINE V pixel_frac_v(V u0, V v0, V nu, V nv, V u, V v, V x, V y, V dudx, V dudy, V dvdx,
                         V dvdy) {
    V a, b, i00, i01, i10, i11;
    pair_v(nu, nv, dudx, dudy, dvdx, dvdy, a, b);
    inverse_v(dudx, dudy, dvdx, dvdy, i00, i01, i10, i11);
    return pixel_frac_from_v(a, b, i00, i01, i10, i11, u0, v0, u, v, x, y);
}

// clear_of_edge_1: the lanes that pass, and their fraction in frac (set in
// every lane, meaningful in those). mulsub_any fuses the products of a, b,
// g and det where the target fuses: one rounding where the derivation
// allows two, so its bounds hold. kOneEdge: the edge is the loop's one
// edge, and kN is its 2^-24 N (infinite where N is out of range, which
// fails every lane); otherwise nu and nv are the lanes' own and kN is not
// used.
template <bool kOneEdge>
FK_INLINE M clear_of_edge_v(V u0, V v0, V nu, V nv, V u, V v, V x, V y, V dudx, V dudy, V dvdx,
                            V dvdy, double kN, V &frac) {
    const V du = u0 - u;
    const V dv = v0 - v;
    const V ab = vabs(mulsub_any(nu, dudx, nv * dvdx)) + vabs(mulsub_any(nv, dvdy, nu * dudy));
    const V g = mulsub_any(nu, du, nv * dv);
    const V adet = vabs(mulsub_any(dvdy, dudx, dudy * dvdx));
    const V c = vmax_any(vabs(dudx) + vabs(dudy), vabs(dvdx) + vabs(dvdy));
    const V duv = vabs(du) + vabs(dv);
    const V X = (vabs(x) + vabs(y)) + k(1.0);
    V kNc, big = vmax_any(c, duv);
    if constexpr (kOneEdge) {
        kNc = k(kN) * c;
    } else {
        const V N = vabs(nu) + vabs(nv);
        kNc = (k(kClearMargin) * N) * c;
        big = vmax_any(big, N);
    }
    const V margin = kNc * ((c * duv) + (adet * (X * k(kClearX))));
    const M clear = mand(mand((vabs(g) - ab * k(0.5)) * adet > margin, kNc >= k(kClearLow)),
                         mand(big <= k(kClearRange), adet >= k(kClearDet)));
    frac = zero_if(g > k(0.0), k(1.0));
    return clear;
}

// enclosed_circle_1. A pixel whose centre lies clearly inside or outside
// (by the footprint radius fr) is 1 or 0; a disk no larger than the
// footprint that lies wholly within fr of the centre gives the disk's
// share of the pixel's area, pi*radius^2/|det|, at most 1, and 0 for an
// empty disk (a zero determinant gives 1, an undefined share 0); near the
// rim, the half-plane under the tangent line at the rim point on the ray
// from the disk centre through the pixel centre, whose pair (-ou, ov)/dist
// selects the disk's side. fr and inverse(i00, i01, i10, i11) come from
// the caller, which keeps them while the Jacobian repeats and forms the
// inverse only when asked; a vector whose pixels are all clearly inside or
// outside costs the footprint and the comparisons only.
template <class Inverse>
FK_INLINE V enclosed_circle_v(V x, V y, V u, V v, double uc, double vc, double radius, V dudx,
                              V dudy, V dvdx, V dvdy, V fr, const Inverse &inverse) {
    const V zero = k(0.0), one = k(1.0);
    const V ucv = k(uc), vcv = k(vc), rad = k(radius);
    const V ou = u - ucv;
    const V ov = v - vcv;
    const V d2 = ou * ou + ov * ov;

    const V rmf = rad - fr;
    const M inside = mand(rad > fr, rmf * rmf > d2);
    const V fmr = fr - rad;
    const M small =
        mandnot(inside, mand(rad <= fr, mor(d2 < fmr * fmr, mand(rad == fr, d2 == zero))));
    const M decided = mor(inside, small);
    const V fpr = fr + rad;
    const M rim = mnot(mor(decided, d2 > fpr * fpr));

    V out = zero_unless(inside, one);
    if (radius > 0.0 && !none(small)) {  // else the small disk gives 0
        const V det = dvdy * dudx - dudy * dvdx;
        const V share = k(M_PI * (radius * radius)) / vabs(det);
        const V val = sel(share < one, share, zero_unless(share >= one, one));
        out = sel(small, val, out);
    }
    if (!none(rim)) {
        const V dist = vsqrt(d2);
        const V u0 = (ou * rad) / dist + ucv;
        const V v0 = (ov * rad) / dist + vcv;
        const V nu = vneg(ou) / dist;
        const V nv = ov / dist;
        V a, b, i00, i01, i10, i11;
        pair_v(nu, nv, dudx, dudy, dvdx, dvdy, a, b);
        inverse(i00, i01, i10, i11);
        out = sel(rim, pixel_frac_from_v(a, b, i00, i01, i10, i11, u0, v0, u, v, x, y), out);
    }
    return out;
}

// in_strut_disk: true for a pixel centre inside the strut's disk; a NaN
// distance or radius passes, and such a pixel goes on to the edge tests.
FK_INLINE M in_strut_disk_v(const Strut &st, V u, V v) {
    const V cu = u - k(st.mu), cv = v - k(st.mv);
    return mnot(cu * cu + cv * cv >= k(st.rr));
}

// strut_1 for the centres of `inside` (in the disk; the caller has tested
// it before it read the Jacobian): 0 elsewhere and where fr is NaN. wk is
// minus edge k's half-plane function at the pixel centre, that is Lk times
// the signed distance of the centre from the line (positive on the
// uncovered side). The pixel reaches at most 0.5*sqrt(2)*fr < T from its
// centre, so |wk| >= T*Lk puts it wholly on one side of edge k, and each
// kernel fraction is then 1 on the covered side, 0 on the other; the
// kernels run only for a vector that holds a pixel near an edge. fr and
// frame(inverse, unit pairs of both edges) come from the caller, which
// keeps them while the Jacobian repeats and forms the frame only when asked.
template <class Frame>
FK_INLINE V enclosed_strut_v(const Strut &st, V x, V y, V u, V v, M inside, V fr,
                             const Frame &frame) {
    const V zero = k(0.0), one = k(1.0);
    const M empty = mor(mnot(inside), vnan(fr));
    const V T = fr + fr;
    const V u1 = k(st.u1), v1 = k(st.v1), nu1 = k(st.nu1), nv1 = k(st.nv1);
    const V u2 = k(st.u2), v2 = k(st.v2), nu2 = k(st.nu2), nv2 = k(st.nv2);
    const V w1 = (v - v1) * nv1 - (u - u1) * nu1;
    const V w2 = (v - v2) * nv2 - (u - u2) * nu2;
    const M near = mor(T * k(st.L1) > vabs(w1), T * k(st.L2) > vabs(w2));
    V out = zero_unless(w1 < zero, one) - zero_unless(w2 < zero, one);
    if (!none(mandnot(empty, near))) {
        V i00, i01, i10, i11, a1, b1, a2, b2;
        frame(i00, i01, i10, i11, a1, b1, a2, b2);
        const V f1 = pixel_frac_from_v(a1, b1, i00, i01, i10, i11, u1, v1, u, v, x, y);
        const V f2 = pixel_frac_from_v(a2, b2, i00, i01, i10, i11, u2, v2, u, v, x, y);
        out = sel(near, f1 - f2, out);
    }
    return zero_if(empty, out);
}
