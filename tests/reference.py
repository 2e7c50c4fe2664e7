"""Plain-Python transcriptions of the kernels, the oracle of the bit-exact tests.

Written step by step from the algorithms' descriptions, not from the C++.
Python floats are IEEE doubles and every operation is rounded by itself, so
these reproduce the module to the last bit. Python raises on a division by
zero where IEEE arithmetic goes on, hence `div`.
"""

import math

DBL_MIN = 2.2250738585072014e-308
DBL_MAX = 1.7976931348623157e308


def div(a: float, b: float) -> float:
    """a / b with IEEE semantics for b == 0 (infinity or NaN, never an exception)."""
    if b != 0.0 or math.isnan(b):
        return a / b
    if a == 0.0 or math.isnan(a):
        return math.nan
    negative = (math.copysign(1.0, a) < 0) != (math.copysign(1.0, b) < 0)
    return -math.inf if negative else math.inf


def footprint_radius(dudx: float, dudy: float, dvdx: float, dvdy: float) -> float:
    p = dudx + dvdy
    q = dudy - dvdx
    r = dudx - dvdy
    s = dudy + dvdx
    return (math.sqrt(p * p + q * q) + math.sqrt(r * r + s * s)) * 0.5


def pixel_frac_1(u0, v0, nu, nv, u, v, x, y, dudx, dudy, dvdx, dvdy):
    # 1. world offset of the line point
    du = u0 - u
    dv = v0 - v
    # 2. transformed pair
    a = (nu * dudx) - (nv * dvdx)
    b = (nv * dvdy) - (nu * dudy)
    # a pair that fell below the normal range: again from the pair scaled to a
    # larger component in [0.5, 1)
    if (
        math.isfinite(a)
        and math.isfinite(b)
        and max(abs(a), abs(b)) < DBL_MIN
        and math.isfinite(nu)
        and math.isfinite(nv)
        and not (nu == 0.0 and nv == 0.0)
    ):
        e = math.frexp(max(abs(nu), abs(nv)))[1]
        snu = math.ldexp(nu, -e)
        snv = math.ldexp(nv, -e)
        a = (snu * dudx) - (snv * dvdx)
        b = (snv * dvdy) - (snu * dudy)
    # 3. unit length, rescaled first when the sum of squares leaves the normal range
    rr = (a * a) + (b * b)
    if (
        (math.isinf(rr) or rr < DBL_MIN)
        and math.isfinite(a)
        and math.isfinite(b)
        and not (a == 0.0 and b == 0.0)
    ):
        m = max(abs(a), abs(b))
        a = a / m
        b = b / m
        rr = (a * a) + (b * b)
    r = math.sqrt(rr)
    a = div(a, r)
    b = div(b, r)
    # 4. determinant
    det = (dvdy * dudx) - (dudy * dvdx)
    # 5. line offset in the pixel frame
    s0 = div(-dudy, det) * dv + div(dvdy, det) * du
    t0 = div(-dvdx, det) * du + div(dudx, det) * dv
    # 6. pixel-frame round trip
    s0 = (s0 + x) - x
    t0 = (t0 + y) - y
    # 7. folding
    flag = True
    if b < 0:
        b = -b
        s0 = -s0
        flag = not flag
    if a < 0:
        a = -a
        t0 = -t0
        flag = not flag
    # 8. steep or flat
    if a > b:
        P, Q, C, D = a, b, s0, t0
    else:
        P, Q, C, D = b, a, t0, s0
        flag = not flag
    # 9. first crossing
    E = (div(((-0.5) - D) * Q, P) + C) + 0.5
    # 10. raw fraction
    if E > 1:
        raw = 1.0
    else:
        F = (div((0.5 - D) * Q, P) + C) + 0.5
        if F >= 1:
            if E == 1:
                raw = 1.0
            else:
                raw = 1 - ((div(0.5 * P, Q) * (1 - E)) * (1 - E))
        elif E > 0:
            raw = (F + E) * 0.5
        elif F > 0:
            raw = F * (div(P * 0.5, Q) * F)
        else:
            raw = 0.0
    # clamp: far-off line offsets round outside [0, 1]
    if raw < 0:
        raw = 0.0
    if raw > 1:
        raw = 1.0
    # 11. result
    return 1 - raw if flag else raw


def clear_of_edge(u0, v0, nu, nv, u, v, x, y, dudx, dudy, dvdx, dvdy):
    """pixel_frac_1's result (0.0 or 1.0) where the SIMD loops' division-free test decides it, else None."""
    du = u0 - u
    dv = v0 - v
    ab = abs((nu * dudx) - (nv * dvdx)) + abs((nv * dvdy) - (nu * dudy))
    g = (nu * du) - (nv * dv)
    adet = abs((dvdy * dudx) - (dudy * dvdx))
    c = max(abs(dudx) + abs(dudy), abs(dvdx) + abs(dvdy))
    n = abs(nu) + abs(nv)
    duv = abs(du) + abs(dv)
    big_x = (abs(x) + abs(y)) + 1.0
    knc = (2.0**-24 * n) * c
    margin = knc * ((c * duv) + (adet * (big_x * 2.0**-20)))
    # NaN compares false, so a NaN anywhere leaves the pixel undecided
    if (
        (abs(g) - ab * 0.5) * adet > margin
        and knc >= 2.0**-24 * 2.0**-175
        and c <= 2.0**200
        and duv <= 2.0**200
        and n <= 2.0**200
        and adet >= 2.0**-600
    ):
        return 0.0 if g > 0 else 1.0
    return None


def enclosed_circle_1(x, y, u, v, uc, vc, radius, dudx, dudy, dvdx, dvdy):
    ou = u - uc
    ov = v - vc
    d2 = ou * ou + ov * ov
    fr = footprint_radius(dudx, dudy, dvdx, dvdy)
    if radius > fr and (radius - fr) * (radius - fr) > d2:
        return 1.0
    # a disk no larger than the footprint, wholly within fr of the centre
    if radius <= fr and (d2 < (fr - radius) * (fr - radius) or (radius == fr and d2 == 0)):
        if not radius > 0:
            return 0.0
        det = (dvdy * dudx) - (dudy * dvdx)
        share = div(math.pi * (radius * radius), abs(det))
        if share < 1:
            return share
        return 1.0 if share >= 1 else 0.0
    if d2 > (fr + radius) * (fr + radius):
        return 0.0
    dist = math.sqrt(d2)
    u0 = div(ou * radius, dist) + uc
    v0 = div(ov * radius, dist) + vc
    nu = div(-ou, dist)
    nv = div(ov, dist)
    return pixel_frac_1(u0, v0, nu, nv, u, v, x, y, dudx, dudy, dvdx, dvdy)


def enclosed_strut_1(x, y, u, v, diameter, u1, v1, nu1, nv1, u2, v2, nu2, nv2, dudx, dudy, dvdx, dvdy):
    mu = (u2 + u1) * 0.5
    mv = (v2 + v1) * 0.5
    r = diameter * 0.5
    if (u - mu) * (u - mu) + (v - mv) * (v - mv) >= r * r:
        return 0.0
    fr = footprint_radius(dudx, dudy, dvdx, dvdy)
    if math.isnan(fr):
        return 0.0
    T = fr + fr
    L1 = math.sqrt(nu1 * nu1 + nv1 * nv1)
    L2 = math.sqrt(nu2 * nu2 + nv2 * nv2)
    w1 = (v - v1) * nv1 - (u - u1) * nu1
    w2 = (v - v2) * nv2 - (u - u2) * nu2
    if (T * L1) > abs(w1) or (T * L2) > abs(w2):
        return pixel_frac_1(u1, v1, nu1, nv1, u, v, x, y, dudx, dudy, dvdx, dvdy) - pixel_frac_1(
            u2, v2, nu2, nv2, u, v, x, y, dudx, dudy, dvdx, dvdy
        )
    h1 = 1.0 if w1 < 0 else 0.0
    h2 = 1.0 if w2 < 0 else 0.0
    return h1 - h2


def row_crossings(poly_x, poly_y, y):
    """The sorted crossing list of one row, built by lower-bound insertion."""
    n = len(poly_x)
    xs = []
    for j in range(n if n >= 2 else 0):
        jb = (j + 1) % n
        xa, ya, xb, yb = poly_x[j], poly_y[j], poly_x[jb], poly_y[jb]
        lo = yb if yb < ya else ya
        hi = yb if yb > ya else ya
        if y > lo and y <= hi:
            c = div((y - ya) * (xb - xa), yb - ya) + xa
            first, count = 0, len(xs)
            while count > 0:
                half = count // 2
                if c > xs[first + half]:
                    first += half + 1
                    count -= half + 1
                else:
                    count = half
            xs.insert(first, c)
    return xs


def poly_grid_contains(poly_x, poly_y, grid_x, grid_y):
    """Rows of 0/1 ints: a point is marked when an odd number of crossings lie strictly below it."""
    n = len(poly_x)
    if n:
        ymin = ymax = poly_y[0]
        for e in poly_y[1:]:
            if e > ymax:
                ymax = e
            if e < ymin:
                ymin = e
    rows = []
    for y in grid_y:
        if n == 0 or ymin > y or y > ymax:
            rows.append([0] * len(grid_x))
            continue
        xs = row_crossings(poly_x, poly_y, y)
        s, nxt, row = 0, 0, []
        for gx in grid_x:
            while nxt < len(xs) and gx > xs[nxt]:
                s ^= 1
                nxt += 1
            row.append(s)
        rows.append(row)
    return rows
