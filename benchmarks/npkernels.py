"""NumPy transcriptions of fenwok's coverage kernels, the benchmarks' NumPy peer.

This is what a NumPy user would write: every branch of the kernel becomes a
mask and np.where, evaluated on whole arrays. Each ufunc rounds every element
by itself (no fused multiply-add, correctly rounded division and square root),
so these reproduce the module bit for bit. The circle and the strut spend the
half-plane kernel only on the pixels that need it, by boolean indexing.
"""

import math

import numpy as np

DBL_MIN = 2.2250738585072014e-308
DBL_MAX = 1.7976931348623157e308

# Labels of the five cases of the raw fraction.
CASES = ("whole", "corner cut", "trapezoid", "triangle", "empty")


def footprint_radius(dudx, dudy, dvdx, dvdy):
    p = dudx + dvdy
    q = dudy - dvdx
    r = dudx - dvdy
    s = dudy + dvdx
    return (np.sqrt(p * p + q * q) + np.sqrt(r * r + s * s)) * 0.5


def pixel_frac(u0, v0, nu, nv, u, v, x, y, dudx, dudy, dvdx, dvdy, cases=False):
    """The half-plane fraction of every pixel; with cases=True also the case index (0-4) of each."""
    with np.errstate(all="ignore"):
        du = u0 - u
        dv = v0 - v
        a = (nu * dudx) - (nv * dvdx)
        b = (nv * dvdy) - (nu * dudy)
        # A pair that fell below the normal range is carried over again from
        # the pair scaled by a power of two to a larger component in [0.5, 1).
        tiny = (
            np.isfinite(a) & np.isfinite(b) & (np.maximum(np.abs(a), np.abs(b)) < DBL_MIN)
            & np.isfinite(nu) & np.isfinite(nv) & ((nu != 0.0) | (nv != 0.0))
        )  # fmt: skip
        if tiny.any():
            e = np.frexp(np.maximum(np.abs(nu), np.abs(nv)))[1]
            snu, snv = np.ldexp(nu, -e), np.ldexp(nv, -e)
            a = np.where(tiny, (snu * dudx) - (snv * dvdx), a)
            b = np.where(tiny, (snv * dvdy) - (snu * dudy), b)
        # A finite non-zero pair whose squared length leaves the normal range
        # is first divided by its larger component.
        r2 = (a * a) + (b * b)
        rescale = ((r2 > DBL_MAX) | (r2 < DBL_MIN)) & np.isfinite(a) & np.isfinite(b) & ((a != 0.0) | (b != 0.0))
        if rescale.any():
            m = np.maximum(np.abs(a), np.abs(b))
            a = np.where(rescale, a / m, a)
            b = np.where(rescale, b / m, b)
            r2 = np.where(rescale, (a * a) + (b * b), r2)
        r = np.sqrt(r2)
        a = a / r
        b = b / r
        det = (dvdy * dudx) - (dudy * dvdx)
        s0 = ((-dudy) / det) * dv + (dvdy / det) * du
        t0 = ((-dvdx) / det) * du + (dudx / det) * dv
        s0 = (s0 + x) - x
        t0 = (t0 + y) - y
        # Folding; the complement flag starts true and each reflection, and
        # the exchange of a flat edge, inverts it.
        fold_s = b < 0.0
        b = np.where(fold_s, -b, b)
        s0 = np.where(fold_s, -s0, s0)
        fold_t = a < 0.0
        a = np.where(fold_t, -a, a)
        t0 = np.where(fold_t, -t0, t0)
        steep = a > b
        complement = ~(fold_s ^ fold_t ^ ~steep)
        P = np.where(steep, a, b)
        Q = np.where(steep, b, a)
        C = np.where(steep, s0, t0)
        D = np.where(steep, t0, s0)
        E = ((((-0.5) - D) * Q) / P + C) + 0.5
        F = (((0.5 - D) * Q) / P + C) + 0.5
        conds = [E > 1.0, F >= 1.0, E > 0.0, F > 0.0]
        corner = np.where(E == 1.0, 1.0, 1.0 - ((((0.5 * P) / Q) * (1.0 - E)) * (1.0 - E)))
        trapezoid = (F + E) * 0.5
        triangle = F * (((P * 0.5) / Q) * F)
        raw = np.select(conds, [1.0, corner, trapezoid, triangle], 0.0)
        raw = np.where(raw < 0.0, 0.0, raw)
        raw = np.where(raw > 1.0, 1.0, raw)
        out = np.where(complement, 1.0 - raw, raw)
    if cases:
        return out, np.select(conds, [0, 1, 2, 3], 4)
    return out


def enclosed_circle(x, y, u, v, uc, vc, radius, dudx, dudy, dvdx, dvdy):
    with np.errstate(all="ignore"):
        ou = u - uc
        ov = v - vc
        d2 = ou * ou + ov * ov
        fr = footprint_radius(dudx, dudy, dvdx, dvdy)
        inside = (radius > fr) & ((radius - fr) * (radius - fr) > d2)
        small = ~inside & (radius <= fr) & ((d2 < (fr - radius) * (fr - radius)) | ((radius == fr) & (d2 == 0.0)))
        outside = ~inside & ~small & (d2 > (fr + radius) * (fr + radius))
        out = np.where(inside, 1.0, 0.0)
        if small.any():
            # A disk no larger than the footprint, wholly within fr of the centre.
            det = (dvdy[small] * dudx[small]) - (dudy[small] * dvdx[small])
            share = (math.pi * (radius * radius)) / np.abs(det)
            share = np.where(share < 1.0, share, np.where(share >= 1.0, 1.0, 0.0))
            out[small] = share if radius > 0.0 else 0.0
        rim = np.flatnonzero(~(inside | small | outside))
        dist = np.sqrt(d2[rim])
        oq, ow = ou[rim], ov[rim]
        out[rim] = pixel_frac(
            (oq * radius) / dist + uc, (ow * radius) / dist + vc, (-oq) / dist, ow / dist,
            u[rim], v[rim], x[rim], y[rim], dudx[rim], dudy[rim], dvdx[rim], dvdy[rim],
        )  # fmt: skip
    return out


def enclosed_strut(x, y, u, v, diameter, u1, v1, nu1, nv1, u2, v2, nu2, nv2, dudx, dudy, dvdx, dvdy):
    with np.errstate(all="ignore"):
        mu = (u2 + u1) * 0.5
        mv = (v2 + v1) * 0.5
        r = diameter * 0.5
        in_disk = ~((u - mu) * (u - mu) + (v - mv) * (v - mv) >= r * r)
        fr = footprint_radius(dudx, dudy, dvdx, dvdy)
        T = fr + fr
        L1 = math.sqrt(nu1 * nu1 + nv1 * nv1)
        L2 = math.sqrt(nu2 * nu2 + nv2 * nv2)
        w1 = (v - v1) * nv1 - (u - u1) * nu1
        w2 = (v - v2) * nv2 - (u - u2) * nu2
        live = in_disk & ~np.isnan(fr)
        near = live & (((T * L1) > np.abs(w1)) | ((T * L2) > np.abs(w2)))
        # Far from both edges each kernel fraction is 1 on its covered side.
        out = np.where(live, np.where(w1 < 0.0, 1.0, 0.0) - np.where(w2 < 0.0, 1.0, 0.0), 0.0)
        i = np.flatnonzero(near)
        px = (u[i], v[i], x[i], y[i], dudx[i], dudy[i], dvdx[i], dvdy[i])
        out[i] = pixel_frac(u1, v1, nu1, nv1, *px) - pixel_frac(u2, v2, nu2, nv2, *px)
    return out
