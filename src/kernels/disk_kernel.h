// The rim computation of the disk and ellipse kernel, written once over a
// vector type.
//
// No include guard: disk_scalar.h includes this file once into the
// namespace of the scalar reference (V = double, M = bool, ops_scalar.h)
// and disk-inl.h once into each SIMD target's namespace (V a Highway
// vector of doubles, M its mask, ops-inl.h), with the vocabulary that
// ops_scalar.h lists in scope (k, the IEEE operators, vsqrt, vabs, vneg,
// sel, the mask logic, none, all, fms, DDV and two_sum) and FK_INLINE and
// FK_LAMBDA (the attribute a lambda needs there) defined.
// Every function below is then the same sequence of IEEE operations in both
// forms, so the SIMD results are the scalar reference's bit for bit. A
// branch on none(m) only skips work whose result no lane selects.
//
// Geometry. A pixel is P = {c + J s : s in [-1/2, 1/2]^2} with
// J = [[a, b], [c, d]] (a = dudx, b = dudy, c = dvdx, d = dvdy) and the disk
// D = {|w - C| <= R}. o = c - C, the pixel centre seen from the disk centre,
// arrives as the exact sum of two doubles (oh + ol). Everything is in units
// where R lies in [1, 4) (disk.cpp scales by a power of 4, which is exact),
// and the pixel is in range (in_range()): its largest Jacobian entry jm in
// [2^-150, 2^150] and |oh| <= 2^152, so that no square or product below
// overflows or leaves the normal range.
//
// Two regimes, by the pixel's smaller height h_min = |det J| / max|J col|:
//
// - Chord regime, R > h_min. A major arc of the circle inside P would put a
//   half-disk of radius R inside P, whose width in every direction is then
//   at least R: impossible. So every arc inside P is minor and the disk is
//   not inside P. In the pixel frame the area is the polygon of the corners
//   inside the disk and the crossings of the sides with the circle, plus
//   one circular segment per arc, each from an exit crossing to the next
//   entry crossing along the boundary:
//       frac = sum over sides of (inside length)/4        (the polygon, by
//              Green's theorem about the pixel centre: each side is at 1/2)
//            + sum over arcs of X x Y / 2                  (chord terms)
//            + sum over arcs of segment(|J (Y - X)|) / |det J|.
//   The pixel frame keeps every polygon coordinate in [-1/2, 1/2] whatever
//   the shape of the pixel, so this part is exact to a few units of 1e-16
//   even for nearly singular pixels.
//
// - Fan regime, R <= h_min: the disk is at most as wide as the pixel, and
//   may lie inside it (a major arc). Green's theorem about the disk centre
//   takes each side on its own: the part of the side inside the disk adds
//   its triangle with the centre, each part outside adds the sector R^2/2
//   times the angle it subtends. No pairing of crossings is needed, so a
//   tangent side, a corner on the circle or a double root changes the sum
//   continuously and can add no spurious arc. The terms are at most of the
//   order R * (R + pixel) <= pixel area here, so nothing cancels
//   catastrophically.
//
// The circle as seen from the pixel centre. With w = J s the offset from the
// pixel centre, |w + o|^2 - R^2 = s^T M s + 2 g.s + G, M = J^T J, g = J^T o,
// G = |o|^2 - R^2. For R = 1e6 and o of 1e7 the three terms of G are of
// 1e14 and cancel to R times the pixel's distance from the rim: G is formed
// from error-free products and sums (two_prod_fma, two_sum), rounded once at the
// end, and g's dot products likewise, so that G and g carry the relative
// error of a few roundings, not the absolute error of their largest term.
// The chord regime divides by 2R, phi(s) = (s^T M s + 2 g.s + G) / (2R),
// which is about the signed distance of J s from the rim: every coefficient
// is then of the pixel's size.

// ---------------------------------------------------------------------------
// Error-free transformations: dd.h's kit over V (two_sum, s + e = a + b
// exactly, comes from the includer; see the list above)

// p + e = a * b exactly: dd.h's two_prod with its error term from a fused
// multiply-subtract, e = fma(a, b, -p), the rounding error of p, a double
// that fma computes exactly, so every correct fma gives the same e: the
// namespace's fms(a, b, p) (hardware FMA where the target has it, std::fma
// lane by lane where not). Dekker's split (dd.h) gives the same e wherever
// the product neither overflows nor underflows, as the units here ensure.
FK_INLINE DDV two_prod_fma(V a, V b) {
    DDV r;
    r.hi = a * b;
    r.lo = fms(a, b, r.hi);
    return r;
}

// a * (xh + xl) + c * (yh + yl) with the two large products exact and one
// rounding at the end: error about 2^-53 of the result plus 2^-104 of the
// products, however much they cancel.
FK_INLINE V dot_dd(V a, V xh, V xl, V c, V yh, V yl) {
    const DDV p = two_prod_fma(a, xh), q = two_prod_fma(c, yh);
    const DDV s = two_sum(p.hi, q.hi);
    return s.hi + ((s.lo + (p.lo + q.lo)) + (a * xl + c * yl));
}

// ---------------------------------------------------------------------------
// Polynomials

FK_INLINE V horner(const double *cs, int n, V x) {
    V r = k(cs[n - 1]);
    for (int i = n - 2; i >= 0; --i) r = r * x + k(cs[i]);
    return r;
}

// atan2(y, x) in [-pi, pi], 0 for (0, 0). The octant folds (x, y) into
// 0 <= num <= den; where num > tan(pi/8) den the pair is turned by -pi/4,
// (num - den, num + den), so that one division gives t with |t| <=
// tan(pi/8) and atan(t) = t + t^3 P(t^2) (kAtan, relative error 2.2e-16).
// The constants added back are two doubles each; the result is within
// about 2 ulp of pi.
FK_INLINE V atan2_(V y, V x) {
    const V ax = vabs(x), ay = vabs(y);
    const M swap = ay > ax;
    const V num = sel(swap, ax, ay), den = sel(swap, ay, ax);
    const M turn = num > k(0.41421356237309503) * den;
    const V n2 = sel(turn, num - den, num), d2 = sel(turn, num + den, den);
    const V t = n2 / d2;
    const V w = t * t;
    V r = t + t * (w * horner(kAtan, kAtanTerms, w));
    r = sel(turn, (r + k(kPi4Lo)) + k(kPi4), r);
    r = sel(swap, (k(kPi2) - r) + k(kPi2Lo), r);
    r = sel(x < k(0.0), (k(kPi) - r) + k(kPiLo), r);
    r = sel(y < k(0.0), vneg(r), r);
    return sel(den > k(0.0), r, k(0.0));
}

// ---------------------------------------------------------------------------
// One side against the circle

// The part of a side inside the disk. phi(z) = alpha z^2 + 2 beta z + gamma
// (alpha >= 0) is the side's circle function along its parameter z in
// [lo, hi]; flo, fhi are its values at the ends, taken from the corners so
// that both sides of a corner agree on it (inside: <= 0); D is the
// discriminant beta^2 - alpha gamma, from the caller in the better of two
// forms (below). The
// inside part is one interval [za, zb] (phi is convex along a line):
//   both ends inside: [lo, hi];
//   one end inside: from it to the root between (the larger root when the
//     low end is inside, the smaller when the high end is);
//   both outside: [smaller, larger] where D is positive and the clamped
//     roots leave a piece, else nothing (za = zb = lo).
// Roots without cancellation: q = -(beta + sign(beta) sqrt(D)); the roots
// are q/alpha and gamma/q, the larger being gamma/q for beta >= 0 and
// q/alpha otherwise. A one-crossing side needs one of them (one division);
// the second only where both ends are outside. alpha = 0 (an infinite
// radius, a zero column) makes q/alpha infinite, which the clamp takes to
// an end. Clamping reads NaN as lo.
//
// The discriminant of a side, in one of two forms equal in exact
// arithmetic. Let the side's line pass at distance h from the disk centre,
// H = sqrt(R^2 - h^2) be its half-chord and Z the distance along the line
// from the parameter's origin to the foot of the perpendicular. Then
// beta^2 - alpha gamma is (up to a positive factor) H^2, formed as
// Z^2 - (Z^2 - H^2): its rounding error is about 2^-53 Z^2, relative
// (Z/H)^2. The Lagrange identity (W.E)^2 + (W x E)^2 = |W|^2 |E|^2 gives
// it as R^2 - h^2 too, |E|^2 R^2 - (W x E)^2 over the same factor, relative
// error (R/H)^2. So the first form serves Z < R (a large disk, or a
// crossing near the origin) and the second the others: a disk small against
// the side, crossing it far from its middle, where the first would keep
// only some digits of a short chord (an ellipse of axis ratio 1e4 maps a
// pixel onto such a side). The second costs two exact dot products, so the
// callers take it only for Z > 2R, where the first would lose more than a
// factor 4 against it.

struct SidePiece {
    V za, zb;
    M nonempty, in_lo, in_hi;
};

FK_INLINE V clamp_to(V z, double lo, double hi) {
    const V z1 = sel(z > k(lo), z, k(lo));
    return sel(z1 < k(hi), z1, k(hi));
}

FK_INLINE SidePiece side_piece(V alpha, V beta, V gamma, V D, V flo, V fhi, double lo, double hi) {
    SidePiece p;
    p.in_lo = flo <= k(0.0);
    p.in_hi = fhi <= k(0.0);
    const M both_in = mand(p.in_lo, p.in_hi);
    const M one = mand(mor(p.in_lo, p.in_hi), mnot(both_in));
    // Both ends outside: two roots within the side exactly where D > 0 and
    // the vertex -beta/alpha lies strictly between the ends (phi falls at lo
    // and rises at hi); the test needs no division, and alpha = 0 never dips.
    const M dip = mand(mand(mnot(mor(p.in_lo, p.in_hi)), D > k(0.0)),
                       mand(k(lo) * alpha + beta<k(0.0), k(hi) * alpha + beta> k(0.0)));
    p.za = k(lo);
    p.zb = k(hi);
    p.nonempty = mor(p.in_lo, p.in_hi);
    if (none(mor(one, dip))) {
        p.zb = sel(p.nonempty, p.zb, k(lo));
        return p;
    }
    const V sq = vsqrt(sel(D > k(0.0), D, k(0.0)));
    const M pos = beta >= k(0.0);
    const V q = sel(pos, vneg(beta + sq), sq - beta);
    // The first root: the larger where the low end is inside, else the
    // smaller; it comes as gamma/q exactly where that matches beta's sign.
    const M gq = mnot(mxor(p.in_lo, pos));
    const V r1 = clamp_to(sel(gq, gamma, q) / sel(gq, q, alpha), lo, hi);
    V r2 = k(hi);
    if (!none(dip)) r2 = clamp_to(sel(pos, gamma, q) / sel(pos, q, alpha), lo, hi);
    p.za = sel(p.in_lo, k(lo), r1);
    p.zb = sel(p.in_hi, k(hi), sel(p.in_lo, r1, r2));
    const M piece = mand(dip, p.za < p.zb);
    p.nonempty = mor(p.nonempty, piece);
    p.za = sel(p.nonempty, p.za, k(lo));
    p.zb = sel(p.nonempty, p.zb, k(lo));
    return p;
}

// ---------------------------------------------------------------------------
// The pixel

struct Pixel {
    V ouh, oul, ovh, ovl;  // o = (ouh + oul, ovh + ovl)
    V a, b, c, d;          // J
};

// The circular segment between a chord of world length l (l2 = l^2) and its
// minor arc, for lanes where s = l/(2R) <= 1/2: R^2 F(s) with
// F(s) = asin s - s sqrt(1 - s^2) = s^3 G(s^2), so
//     segment = l^3/(8R) G(l^2/(4R^2)) = l2 l (kappa/4) G(l2 kappa^2).
// The polynomial (kSegment) has relative error 2e-16 on [0, 1/4]: the
// segment carries the relative error of a few roundings, even when it is
// 1e-18 of a pixel (R = 1e6, where s is about 1e-6 and the direct
// R^2 (phi - sin phi) / 2 would keep no digit of it).
FK_INLINE V segment_small(V l2, V kappa) {
    return ((l2 * vsqrt(l2)) * (kappa * k(0.25))) *
           horner(kSegment, kSegmentTerms, (l2 * kappa) * kappa);
}

// The same for s > 1/2 (R < l: the disk is of the pixel's size, its centre
// Q close), from the angle: with dist the signed distance of Q from the
// chord (positive on the side away from the arc) and theta = atan2(l/2,
// dist) the half angle, segment = R^2 theta - (l/2) dist. Near a
// semicircle, where the chord's length no longer pins the angle down
// (dF/ds grows as 1/sqrt(1 - s)), dist does, and the cancellation of the
// two terms loses at most a factor 6 (theta >= pi/6).
FK_INLINE V segment_large(V l, V dist, double r2) {
    const V half = l * k(0.5);
    return k(r2) * atan2_(half, dist) - half * dist;
}

// ---------------------------------------------------------------------------
// Chord regime

// The polynomial part and the arcs, from phi's coefficients in the pixel
// frame: phi(s) = k00 sx^2 + 2 k01 sx sy + k11 sy^2 + 2 hx sx + 2 hy sy + eta
// (k.. = kappa M, h = g/(2R), eta = G/(2R)). The corners decide which sides
// cross; each side's parameter z runs over [-1/2, 1/2] along x (bottom,
// top) or y (right, left). Traversal is counter-clockwise in the pixel
// frame: bottom (z up), right (z up), top (z down), left (z down), so the
// entry of a side is at its start, za or zb, and its exit at its end.
// Segments with s > 1/2 need the centre, (-ouh, -ovh) from the pixel centre
// in world units; kappa = 0 (an infinite radius) gives no segments.
template <class Cross>
FK_INLINE V chord_core(V k00, V k01, V k11, V hx, V hy, V eta, V a, V b, V c, V d, V det, V m00,
                       V m11, const Cross &cross, V ouh, V ovh, double kappa, double r2) {
    const V A = (k00 + k11) * k(0.25) + eta;
    const V B = k01 * k(0.5);
    const V f_mm = ((A + B) - hx) - hy;
    const V f_pm = ((A - B) + hx) - hy;
    const V f_pp = ((A + B) + hx) + hy;
    const V f_mp = ((A - B) - hx) + hy;
    const M all_in =
        mand(mand(f_mm <= k(0.0), f_pm <= k(0.0)), mand(f_pp <= k(0.0), f_mp <= k(0.0)));
    if (all(all_in)) return k(1.0);

    // Each side: alpha = kappa |E|^2, beta, gamma = phi at its middle W,
    // and the discriminant (side_piece): in phi's units Z^2 > 4 R^2 reads
    // beta^2 > |E|^2, and |E|^2 R^2 - (W x E)^2 becomes
    // |E|^2 / 4 - (kappa W x E)^2, with W x E = +-det/2 + o x E (o x E
    // from exact products, cross(), formed only where a side needs it).
    const V kap = k(kappa);
    const V ex = k(0.25) * k00 + eta, ey = k(0.25) * k11 + eta;
    const V q00 = m00 * k(0.25), q11 = m11 * k(0.25);
    const V be0 = hx - B, be1 = hy + B, be2 = hx + B, be3 = hy - B;
    const V ga0 = ey - hy, ga1 = ex + hx, ga2 = ey + hy, ga3 = ex - hx;
    const M far0 = be0 * be0 > m00, far1 = be1 * be1 > m11, far2 = be2 * be2 > m00,
            far3 = be3 * be3 > m11;
    V D0 = be0 * be0 - k00 * ga0, D1 = be1 * be1 - k11 * ga1;
    V D2 = be2 * be2 - k00 * ga2, D3 = be3 * be3 - k11 * ga3;
    if (!none(mor(mor(far0, far1), mor(far2, far3)))) {
        V x0, x1;
        cross(x0, x1);
        const V hdet = det * k(0.5);
        const V c0 = kap * (hdet + x0), c1 = kap * (hdet + x1), c2 = kap * (x0 - hdet),
                c3 = kap * (x1 - hdet);
        D0 = sel(far0, q00 - c0 * c0, D0);
        D1 = sel(far1, q11 - c1 * c1, D1);
        D2 = sel(far2, q00 - c2 * c2, D2);
        D3 = sel(far3, q11 - c3 * c3, D3);
    }
    const SidePiece s0 = side_piece(k00, be0, ga0, D0, f_mm, f_pm, -0.5, 0.5);  // bottom, y = -1/2
    const SidePiece s1 = side_piece(k11, be1, ga1, D1, f_pm, f_pp, -0.5, 0.5);  // right, x = +1/2
    const SidePiece s2 = side_piece(k00, be2, ga2, D2, f_mp, f_pp, -0.5, 0.5);  // top, y = +1/2
    const SidePiece s3 = side_piece(k11, be3, ga3, D3, f_mm, f_mp, -0.5, 0.5);  // left, x = -1/2

    V frac = (((s0.zb - s0.za) + (s1.zb - s1.za)) + ((s2.zb - s2.za) + (s3.zb - s3.za))) * k(0.25);

    // Entries and exits, as pixel-frame points.
    const V h = k(0.5), mh = k(-0.5);
    const M in_[4] = {mand(s0.nonempty, mnot(s0.in_lo)), mand(s1.nonempty, mnot(s1.in_lo)),
                      mand(s2.nonempty, mnot(s2.in_hi)), mand(s3.nonempty, mnot(s3.in_hi))};
    const V inx[4] = {s0.za, h, s2.zb, mh}, iny[4] = {mh, s1.za, h, s3.zb};
    const M out_[4] = {mand(s0.nonempty, mnot(s0.in_hi)), mand(s1.nonempty, mnot(s1.in_hi)),
                       mand(s2.nonempty, mnot(s2.in_lo)), mand(s3.nonempty, mnot(s3.in_lo))};
    const V outx[4] = {s0.zb, h, s2.za, mh}, outy[4] = {mh, s1.zb, h, s3.za};

    // The next entry after each side's exit along the boundary: on side
    // s+1, s+2, s+3, else side s's own (a side that dips into the disk,
    // nothing else).
    V yx[4], yy[4];
    for (int s = 0; s < 4; ++s) {
        yx[s] = inx[s], yy[s] = iny[s];
        for (int j = 3; j >= 1; --j) {
            const int t = (s + j) & 3;
            yx[s] = sel(in_[t], inx[t], yx[s]);
            yy[s] = sel(in_[t], iny[t], yy[s]);
        }
    }
    // The arcs in slots: slot 1 takes each lane's first exit, slot 2 its
    // second ... A slot is computed only while some lane has an arc left:
    // near a large disk a pixel has one arc, rarely two.
    M rem[4] = {out_[0], out_[1], out_[2], out_[3]};
    V segs = k(0.0);
    for (int slot = 0; slot < 4; ++slot) {
        const M some = mor(mor(rem[0], rem[1]), mor(rem[2], rem[3]));
        if (none(some)) break;
        const V xx = sel(rem[0], outx[0], sel(rem[1], outx[1], sel(rem[2], outx[2], outx[3])));
        const V xy = sel(rem[0], outy[0], sel(rem[1], outy[1], sel(rem[2], outy[2], outy[3])));
        const V ax = sel(rem[0], yx[0], sel(rem[1], yx[1], sel(rem[2], yx[2], yx[3])));
        const V ay = sel(rem[0], yy[0], sel(rem[1], yy[1], sel(rem[2], yy[2], yy[3])));
        const M t1 = mand(rem[1], mnot(rem[0]));
        const M t2 = mand(rem[2], mnot(mor(rem[0], rem[1])));
        const M t3 = mand(rem[3], mnot(mor(mor(rem[0], rem[1]), rem[2])));
        rem[0] = k(0.0) > k(0.0);
        rem[1] = mand(rem[1], mnot(t1));
        rem[2] = mand(rem[2], mnot(t2));
        rem[3] = mand(rem[3], mnot(t3));

        const V chord = (xx * ay - xy * ax) * k(0.5);
        const V dx = ax - xx, dy = ay - xy;
        const V wu = a * dx + b * dy, wv = c * dx + d * dy;
        const V l2 = wu * wu + wv * wv;
        const M large = (l2 * kap) * kap > k(0.25);
        V seg = segment_small(l2, kap);
        if (!none(mand(some, large))) {
            const V l = vsqrt(l2);
            const V qu = vneg(ouh) - (a * xx + b * xy), qv = vneg(ovh) - (c * xx + d * xy);
            const V cr = wu * qv - wv * qu;
            const V dist = sel(det < k(0.0), vneg(cr), cr) / l;
            seg = sel(large, segment_large(l, dist, r2), seg);
        }
        frac = frac + sel(some, chord, k(0.0));
        segs = segs + sel(some, seg, k(0.0));
    }
    frac = frac + segs / vabs(det);
    return sel(all_in, k(1.0), frac);
}

// ---------------------------------------------------------------------------
// Fan regime

// One side from corner WA to corner WB (offsets from the disk centre), with
// E = WB - WA taken exactly from J's columns and fa, fb the corners' circle
// values |W|^2 - R^2. Adds the inside part's triangle to tri and the angle
// of the outside parts to ang; the two outside parts [0, t1] and [t2, 1]
// subtend angles of one sign (a line is seen turning one way) whose sum is
// less than pi, so one atan2 of the product of their complex directions
// gives it. A part of zero length contributes (1, 0), so that a corner at
// the disk centre (|W| = 0) never reaches the product.
FK_INLINE void fan_side(V wau, V wav, V wbu, V wbv, V eu, V ev, V e2, V fa, V fb, double r2, V &tri,
                        V &ang, M &any) {
    const V be = wau * eu + wav * ev, cr = wau * ev - wav * eu;
    const V D = sel(be * be > k(4.0) * (e2 * k(r2)), e2 * k(r2) - cr * cr, be * be - e2 * fa);
    const SidePiece p = side_piece(e2, be, fa, D, fa, fb, 0.0, 1.0);
    const V t1 = p.za, t2 = p.zb;
    tri = tri + ((t2 - t1) * cr) * k(0.5);
    const V p1u = wau + t1 * eu, p1v = wav + t1 * ev;
    const V p2u = wau + t2 * eu, p2v = wav + t2 * ev;
    const M first = t1 > k(0.0), last = t2 < k(1.0);
    const V x1 = sel(first, wau * p1u + wav * p1v, k(1.0)),
            y1 = sel(first, wau * p1v - wav * p1u, k(0.0));
    const V x2 = sel(last, p2u * wbu + p2v * wbv, k(1.0)),
            y2 = sel(last, p2u * wbv - p2v * wbu, k(0.0));
    ang = ang + atan2_(x1 * y2 + y1 * x2, x1 * x2 - y1 * y2);
    any = mor(any, p.nonempty);
}

FK_INLINE V fan_frac(const Pixel &p, const Circle &cir, V det, V m00, V m11) {
    const V ou = p.ouh + p.oul, ov = p.ovh + p.ovl;
    const V ha = p.a * k(0.5), hb = p.b * k(0.5), hc = p.c * k(0.5), hd = p.d * k(0.5);
    // Corners counter-clockwise in the pixel frame: (-,-), (+,-), (+,+), (-,+).
    const V u0 = ou + (vneg(ha) - hb), v0 = ov + (vneg(hc) - hd);
    const V u1 = ou + (ha - hb), v1 = ov + (hc - hd);
    const V u2 = ou + (ha + hb), v2 = ov + (hc + hd);
    const V u3 = ou + (hb - ha), v3 = ov + (hd - hc);
    const V r2 = k(cir.r2h);
    const V f0 = (u0 * u0 + v0 * v0) - r2, f1 = (u1 * u1 + v1 * v1) - r2;
    const V f2 = (u2 * u2 + v2 * v2) - r2, f3 = (u3 * u3 + v3 * v3) - r2;
    const M all_in = mand(mand(f0 <= k(0.0), f1 <= k(0.0)), mand(f2 <= k(0.0), f3 <= k(0.0)));
    if (all(all_in)) return k(1.0);

    V tri = k(0.0), ang = k(0.0);
    M any = k(0.0) > k(0.0);
    fan_side(u0, v0, u1, v1, p.a, p.c, m00, f0, f1, cir.r2h, tri, ang, any);
    fan_side(u1, v1, u2, v2, p.b, p.d, m11, f1, f2, cir.r2h, tri, ang, any);
    fan_side(u2, v2, u3, v3, vneg(p.a), vneg(p.c), m00, f2, f3, cir.r2h, tri, ang, any);
    fan_side(u3, v3, u0, v0, vneg(p.b), vneg(p.d), m11, f3, f0, cir.r2h, tri, ang, any);
    // No side meets the disk: it lies inside the pixel (the boundary winds
    // once around its centre, ang = +-2 pi) or outside it (ang = 0).
    const V whole = sel(vabs(ang) > k(kPi), k(cir.pi_r2) / vabs(det), k(0.0));
    const V frac = (tri + (k(cir.r2h) * k(0.5)) * ang) / det;
    return sel(all_in, k(1.0), sel(any, frac, whole));
}

// ---------------------------------------------------------------------------
// The rim computation

// True where the pixel is in the range the computation below serves.
FK_INLINE M in_range(const Pixel &p, V det) {
    const V fa = vabs(p.a), fb = vabs(p.b), fc = vabs(p.c), fd = vabs(p.d);
    const V m1 = sel(fa > fb, fa, fb), m2 = sel(fc > fd, fc, fd);
    const V jm = sel(m1 > m2, m1, m2);
    const V lim = k(5.70899077082384e45);  // 2^152
    const M offsets = mand(vabs(p.ouh) <= lim, vabs(p.ovh) <= lim);
    const M scale =
        mand(jm >= k(7.006492321624085e-46), jm <= k(1.4272476927059599e45));  // 2^-150, 2^150
    return mand(offsets, mor(det == k(0.0), scale));
}

// det J, from exact products: within two roundings of the true value
// however much ad and bc cancel, and 0 exactly where ad = bc.
FK_INLINE V det_of(const Pixel &p) {
    const DDV ad = two_prod_fma(p.a, p.d), bc = two_prod_fma(p.b, p.c);
    return (ad.hi - bc.hi) + (ad.lo - bc.lo);
}

// G = |o|^2 - R^2: the squares of oh exact, the cross terms 2 oh ol and
// ol^2 rounded (each below 2^-52 of the squares), one rounding of the sum of
// the small parts, one of the total.
FK_INLINE V g_of(const Pixel &p, const Circle &cir) {
    const DDV pu = two_prod_fma(p.ouh, p.ouh), pv = two_prod_fma(p.ovh, p.ovh);
    const DDV s = two_sum(pu.hi, pv.hi);
    const DDV h = two_sum(s.hi, k(-cir.r2h));
    const V cross = k(2.0) * (p.ouh * p.oul + p.ovh * p.ovl) + (p.oul * p.oul + p.ovl * p.ovl);
    return h.hi + (((h.lo + s.lo) + (pu.lo + pv.lo)) + (cross - k(cir.r2l)));
}

// The chord regime from the pixel: g = J^T o by exact dot products,
// phi's coefficients, then chord_core.
FK_INLINE V chord_frac(const Pixel &p, const Circle &cir, V det, V m00, V m01, V m11, V G) {
    const V g0 = dot_dd(p.a, p.ouh, p.oul, p.c, p.ovh, p.ovl);
    const V g1 = dot_dd(p.b, p.ouh, p.oul, p.d, p.ovh, p.ovl);
    const V kap = k(cir.kappa);
    const V hx = (g0 * k(cir.inv_r)) * k(0.5), hy = (g1 * k(cir.inv_r)) * k(0.5);
    // o x J0 = ou c - ov a, o x J1 = ou d - ov b.
    const auto cross = [&](V &x0, V &x1) FK_LAMBDA {
        x0 = dot_dd(p.c, p.ouh, p.oul, vneg(p.a), p.ovh, p.ovl);
        x1 = dot_dd(p.d, p.ouh, p.oul, vneg(p.b), p.ovh, p.ovl);
    };
    return chord_core(kap * m00, kap * m01, kap * m11, hx, hy, G * kap, p.a, p.b, p.c, p.d, det,
                      m00, m11, cross, p.ouh, p.ovh, cir.kappa, cir.r2h);
}

// The fraction for pixels in range; others are the caller's. A zero-area
// pixel takes the centre rule (G <= 0). The result is clamped into [0, 1]
// (rounding may put a sum a few ulp outside), a NaN read as 0.
FK_INLINE V rim_frac(const Pixel &p, const Circle &cir) {
    const V det = det_of(p);
    const V G = g_of(p, cir);
    const M zero = det == k(0.0);
    const V m00 = p.a * p.a + p.c * p.c, m11 = p.b * p.b + p.d * p.d;
    const V m01 = p.a * p.b + p.c * p.d;
    const V mj = sel(m00 > m11, m00, m11);
    const M chord = k(cir.r2h) * mj > det * det;  // R > h_min
    V r = k(0.0);
    const M use_chord = mand(chord, mnot(zero));
    const M use_fan = mand(mnot(chord), mnot(zero));
    if (!none(use_chord)) r = sel(use_chord, chord_frac(p, cir, det, m00, m01, m11, G), r);
    if (!none(use_fan)) r = sel(use_fan, fan_frac(p, cir, det, m00, m11), r);
    r = sel(zero, sel(G <= k(0.0), k(1.0), k(0.0)), r);
    r = sel(r > k(0.0), r, k(0.0));
    return sel(r < k(1.0), r, k(1.0));
}

// ---------------------------------------------------------------------------
// Sorting

// Whether the pixel lies wholly inside or wholly outside the disk of radius
// R, from its centre's offset (ou, ov) and its circumradius rho (half the
// longer diagonal, the farthest any point of it lies from its centre), in
// the caller's units. margin = R 2^-40, so a pixel sorted here lies at
// least R 2^-41 + rho 2^-31 inside or outside: far more than the few
// roundings of d2, rho and of the rim computation, which therefore gives
// the same 1 or 0 (the fuzz harness checks it).
FK_INLINE V rho_of(V a, V b, V c, V d) {
    const V p2 = (a + b) * (a + b) + (c + d) * (c + d);
    const V m2 = (a - b) * (a - b) + (c - d) * (c - d);
    return vsqrt(sel(p2 > m2, p2, m2)) * k(0.5);
}

// The squared limits of the centre's distance: inside below lim_in (-1 where
// the pixel cannot be inside, or rho is NaN), outside above lim_out. Below
// R = 2^-480 the squares would leave the normal range, where the margin no
// longer covers their rounding: every pixel then goes to the exact
// computation.
FK_INLINE void sort_limits(V rho, double R, double margin, V &lim_in, V &lim_out) {
    if (R < 0x1p-480) {
        lim_in = k(-1.0), lim_out = k(INFINITY);
        return;
    }
    const V w = rho * k(1.0000000009313226) + k(margin);  // 1 + 2^-30
    const V tin = k(R) - w, tout = k(R) + w;
    lim_in = sel(tin > k(0.0), tin * tin, k(-1.0));
    lim_out = tout * tout;
}

FK_INLINE void sort_px(V ou, V ov, V lim_in, V lim_out, M &inside, M &outside) {
    const V d2 = ou * ou + ov * ov;
    inside = d2 < lim_in;
    outside = d2 > lim_out;
}

// ---------------------------------------------------------------------------
// From a pixel's inputs to the Pixel of the exact computation

// (xh + xl) cos + (yh + yl) sin with cos = ch + cl and sin = sh + sl, as two
// doubles: the large products exact, the rest rounded, about 2^-104 of the
// result.
FK_INLINE void rotate_dd(V xh, V xl, V yh, V yl, double ch, double cl, double sh, double sl, V &rh,
                         V &rl) {
    const DDV p = two_prod_fma(k(ch), xh), q = two_prod_fma(k(sh), yh);
    const DDV s = two_sum(p.hi, q.hi);
    const V lo = (s.lo + (p.lo + q.lo)) + ((k(ch) * xl + k(sh) * yl) + (k(cl) * xh + k(sl) * yh));
    const DDV r = two_sum(s.hi, lo);
    rh = r.hi, rl = r.lo;
}

// The ellipse's map L = diag(q, 1) R(-t) applied to an offset o (two
// doubles each, scaled) and to a Jacobian (scaled): the offset turned in
// double-double and its x multiplied by minor, divided by major, with the
// exact remainder; the Jacobian in plain doubles with q rounded.
FK_INLINE Pixel map_to_disk(V ouh, V oul, V ovh, V ovl, V a, V b, V c, V d, const Call &cl) {
    Pixel p;
    V xh, xl;
    rotate_dd(ouh, oul, ovh, ovl, cl.ch, cl.cl, cl.sh, cl.sl, xh, xl);
    rotate_dd(ovh, ovl, ouh, oul, cl.ch, cl.cl, -cl.sh, -cl.sl, p.ovh, p.ovl);
    DDV t = two_prod_fma(xh, k(cl.minor));
    t.lo = t.lo + xl * k(cl.minor);
    const V qh = t.hi / k(cl.major);
    const DDV w = two_prod_fma(qh, k(cl.major));
    const V ql = (((t.hi - w.hi) - w.lo) + t.lo) / k(cl.major);
    const DDV x = two_sum(qh, ql);
    p.ouh = x.hi, p.oul = x.lo;
    const V ch = k(cl.ch), sh = k(cl.sh), q = k(cl.q);
    p.a = (ch * a + sh * c) * q;
    p.b = (ch * b + sh * d) * q;
    p.c = ch * c - sh * a;
    p.d = ch * d - sh * b;
    return p;
}

// The offset o = (u - uc, v - vc) in the scaled units, exactly: u s and uc s
// are exact (s a power of 4), their difference two doubles.
FK_INLINE Pixel disk_pixel(V u, V v, V a, V b, V c, V d, const Call &cl) {
    Pixel p;
    const V s = k(cl.s);
    const DDV ou = two_sum(u * s, k(-cl.ucs)), ov = two_sum(v * s, k(-cl.vcs));
    p.ouh = ou.hi, p.oul = ou.lo, p.ovh = ov.hi, p.ovl = ov.lo;
    p.a = a * s, p.b = b * s, p.c = c * s, p.d = d * s;
    return p;
}

FK_INLINE Pixel ellipse_pixel(V u, V v, V a, V b, V c, V d, const Call &cl) {
    const V s = k(cl.s);
    const DDV ou = two_sum(u * s, k(-cl.ucs)), ov = two_sum(v * s, k(-cl.vcs));
    return map_to_disk(ou.hi, ou.lo, ov.hi, ov.lo, a * s, b * s, c * s, d * s, cl);
}

// The sort's inputs in the caller's units: the centre's offset and the
// circumradius, mapped for an ellipse (plain doubles; the sort's margin
// covers their roundings).
FK_INLINE void sort_offsets(V u, V v, const Call &cl, V &ou, V &ov) {
    const V du = u - k(cl.uc), dv = v - k(cl.vc);
    if (!cl.ellipse) {
        ou = du, ov = dv;
        return;
    }
    const V ch = k(cl.ch), sh = k(cl.sh);
    ou = (ch * du + sh * dv) * k(cl.q);
    ov = ch * dv - sh * du;
}

FK_INLINE V sort_rho(V a, V b, V c, V d, const Call &cl) {
    if (!cl.ellipse) return rho_of(a, b, c, d);
    const V ch = k(cl.ch), sh = k(cl.sh), q = k(cl.q);
    return rho_of((ch * a + sh * c) * q, (ch * b + sh * d) * q, ch * c - sh * a, ch * d - sh * b);
}

FK_INLINE void sort_inputs(V u, V v, V a, V b, V c, V d, const Call &cl, V &ou, V &ov, V &rho) {
    sort_offsets(u, v, cl, ou, ov);
    rho = sort_rho(a, b, c, d, cl);
}
