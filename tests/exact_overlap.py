"""High-precision area of a parallelogram pixel inside an ellipse or a disk, the oracle of tests/test_disk.py.

Written from the geometry, not from the C++: the overlap is integrated in
vertical slices. At abscissa X (the u coordinate relative to the ellipse's
centre) the pixel covers an interval [bot_P(X), top_P(X)] whose ends are
linear in X, and the ellipse covers [m(X) - w(X), m(X) + w(X)] with m linear
and w(X) = sqrt(Xm^2 - X^2) / (a*b*Cyy). Between consecutive breakpoints
(the corners' abscissae, the ellipse's extreme abscissae +-Xm, those of
every crossing of a side's line with the ellipse and of the point of each
side's line where a tangency would be) none of these curves cross,
so the slice length min(tops) - max(bottoms) is one smooth expression there,
identified at the interval's midpoint and integrated in closed form with
    integral sqrt(r^2 - t^2) dt = (t*sqrt(r^2 - t^2) + r^2*asin(t/r)) / 2.

Every input double converts to mpmath exactly; the arithmetic carries `dps`
decimal digits (50 by default), far more than the cancellations of a radius
of 1e6 pixels at 1e7 pixels from the origin cost (about 14 digits).
"""

import math

import mpmath as mp


def _finite(*values):
    return all(math.isfinite(x) for x in values)


def ellipse_frac(u, v, uc, vc, a, b, angle, dudx, dudy, dvdx, dvdy, dps=50):
    """Fraction of the pixel (centre u, v; Jacobian) inside the closed ellipse.

    Semi-axes a (along the direction at `angle` from the u axis) and b. The
    pixel rules: non-finite pixel 0, an empty ellipse (a or b zero) 0, a pixel
    of zero area 1 when its centre lies in the ellipse, else 0.
    """
    if not _finite(u, v, dudx, dudy, dvdx, dvdy):
        return mp.mpf(0)
    if a == 0 or b == 0:
        return mp.mpf(0)
    with mp.workdps(dps):
        u, v, uc, vc, a, b, angle = (mp.mpf(x) for x in (u, v, uc, vc, a, b, angle))
        J = [[mp.mpf(dudx), mp.mpf(dudy)], [mp.mpf(dvdx), mp.mpf(dvdy)]]
        co, si = mp.cos(angle), mp.sin(angle)
        # The ellipse: Q(X, Y) = Cxx X^2 + 2 Cxy X Y + Cyy Y^2 <= 1, relative to its centre.
        ia2, ib2 = 1 / a**2, 1 / b**2
        Cxx = co**2 * ia2 + si**2 * ib2
        Cxy = co * si * (ia2 - ib2)
        Cyy = si**2 * ia2 + co**2 * ib2

        def Q(X, Y):
            return Cxx * X * X + 2 * Cxy * X * Y + Cyy * Y * Y

        X0, Y0 = u - uc, v - vc
        det = J[0][0] * J[1][1] - J[0][1] * J[1][0]
        if det == 0:
            return mp.mpf(1) if Q(X0, Y0) <= 1 else mp.mpf(0)

        # Corners, counter-clockwise in the pixel frame.
        corners = []
        for sx, sy in ((-0.5, -0.5), (0.5, -0.5), (0.5, 0.5), (-0.5, 0.5)):
            corners.append((X0 + J[0][0] * sx + J[0][1] * sy, Y0 + J[1][0] * sx + J[1][1] * sy))
        edges = [(corners[k], corners[(k + 1) % 4]) for k in range(4)]

        Xm = a * b * mp.sqrt(Cyy)  # |X| <= Xm on the ellipse
        wscale = 1 / (a * b * Cyy)
        mslope = -Cxy / Cyy  # m(X) = mslope * X

        xs = [p[0] for p in corners]
        lo, hi = max(min(xs), -Xm), min(max(xs), Xm)
        if lo >= hi:
            return mp.mpf(0)
        cuts = {lo, hi}
        for x in xs:
            if lo < x < hi:
                cuts.add(x)
        for (px, py), (qx, qy) in edges:
            dx, dy = qx - px, qy - py
            qa = Q(dx, dy)
            qb = 2 * (Cxx * px * dx + Cxy * (px * dy + py * dx) + Cyy * py * dy)
            qc = Q(px, py) - 1
            disc = qb * qb - 4 * qa * qc
            # The vertex too: where a side touches the ellipse, the rounded
            # discriminant may fall below 0, and an extra cut costs nothing.
            ts = [-qb / (2 * qa)]
            if disc >= 0:
                r = mp.sqrt(disc)
                ts += [(-qb - r) / (2 * qa), (-qb + r) / (2 * qa)]
            for t in ts:
                x = px + t * dx
                if lo < x < hi:
                    cuts.add(x)
        cuts = sorted(cuts)

        def pixel_span(x):
            """(bottom, top) of the pixel at x: each its value there and its slope."""
            ends = []
            for (px, py), (qx, qy) in edges:
                if (px < x < qx) or (qx < x < px):
                    slope = (qy - py) / (qx - px)
                    ends.append((py + (x - px) * slope, slope))
            ends.sort(key=lambda e: e[0])
            return ends[0], ends[-1]

        def w(x):
            return mp.sqrt(max(Xm * Xm - x * x, 0)) * wscale

        def w_integral(x):
            x = min(max(x, -Xm), Xm)
            return (x * mp.sqrt(max(Xm * Xm - x * x, 0)) + Xm * Xm * mp.asin(x / Xm)) / 2 * wscale

        total = mp.mpf(0)
        for x1, x2 in zip(cuts, cuts[1:]):
            if not x2 > x1:
                continue
            xm = (x1 + x2) / 2
            (pb, _), (pt, _) = pixel_span(xm)
            eb, et = mslope * xm - w(xm), mslope * xm + w(xm)
            if min(pt, et) <= max(pb, eb):
                continue
            # Upper minus lower, each a side's line or m +- w. A line
            # integrates to its value at the midpoint times the width (no
            # cancellation for a steep side); w in closed form.
            part = mp.mpf(0)
            wcoef = 0
            if pt <= et:
                part += pt
            else:
                part, wcoef = part + mslope * xm, wcoef + 1
            if pb >= eb:
                part -= pb
            else:
                part, wcoef = part - mslope * xm, wcoef + 1
            part *= x2 - x1
            if wcoef:
                part += wcoef * (w_integral(x2) - w_integral(x1))
            total += part
        return total / abs(det)


def disk_frac(u, v, uc, vc, radius, dudx, dudy, dvdx, dvdy, dps=50):
    """Fraction of the pixel inside the closed disk; a radius of 0 gives 0."""
    return ellipse_frac(u, v, uc, vc, radius, radius, 0.0, dudx, dudy, dvdx, dvdy, dps)
