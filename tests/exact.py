"""Exact geometry from shapely, the accuracy oracle of the half-plane tests, and pixels for it."""

import math

import numpy as np
import shapely
from hypothesis import strategies as st


def parallelogram(u, v, dudx, dudy, dvdx, dvdy):
    corners = [(s, t) for s, t in ((-0.5, -0.5), (0.5, -0.5), (0.5, 0.5), (-0.5, 0.5))]
    return shapely.Polygon([(u + dudx * s + dudy * t, v + dvdx * s + dvdy * t) for s, t in corners])


def covered_half_plane(u0, v0, nu, nv, size=100.0):
    # nu*(U - u0) - nv*(V - v0) > 0: the inward direction is (nu, -nv), the line runs along (nv, nu)
    n = np.array([nu, -nv]) / math.hypot(nu, nv)
    t = np.array([n[1], -n[0]])
    p = np.array([u0, v0])
    return shapely.Polygon([p + size * t, p + size * t + size * n, p - size * t + size * n, p - size * t])


def half_plane_fraction(u0, v0, nu, nv, u, v, dudx, dudy, dvdx, dvdy):
    """The exact fraction of the pixel on the covered side; the pair must have a finite hypot."""
    pix = parallelogram(u, v, dudx, dudy, dvdx, dvdy)
    # large enough to hold the pixel wherever the line point lies
    size = 4 * (abs(u0 - u) + abs(v0 - v) + abs(dudx) + abs(dudy) + abs(dvdx) + abs(dvdy))
    return pix.intersection(covered_half_plane(u0, v0, nu, nv, size)).area / pix.area


def scaled_up_fraction(u0, v0, nu, nv, u, v, x, y, dudx, dudy, dvdx, dvdy):
    """half_plane_fraction of a pixel-frac argument row, its pair scaled by 2**600 (same direction)."""
    return half_plane_fraction(u0, v0, math.ldexp(nu, 600), math.ldexp(nv, 600), u, v, dudx, dudy, dvdx, dvdy)


@st.composite
def tiny_pair_pixels(draw):
    """A well-conditioned pixel, a line point near it and a pair whose product with J is subnormal."""
    # J = scale * rotation * [[p, h*p], [0, +-q]]: |det| >= 0.09 scale**2
    scale = draw(st.sampled_from([1.0, 1e-3, 2.0**-40]))
    phi, h = draw(st.floats(0, 2 * math.pi)), draw(st.floats(-1, 1))
    p, q = draw(st.floats(0.3, 1)), draw(st.floats(0.3, 1)) * draw(st.sampled_from([1, -1]))
    c, sn = math.cos(phi) * scale, math.sin(phi) * scale
    jac = [c * p, c * h * p - sn * q, sn * p, sn * h * p + c * q]
    u, v = scale * draw(st.floats(-5, 5)), scale * draw(st.floats(-5, 5))
    s, t = draw(st.floats(-1.5, 1.5)), draw(st.floats(-1.5, 1.5))
    angle = draw(st.floats(0, 2 * math.pi))
    k = draw(st.integers(-1074, -1023))  # |pair| < 2**-1022, |J| <= 1
    nu, nv = math.ldexp(math.cos(angle), k), math.ldexp(math.sin(angle), k)
    x, y = float(draw(st.integers(-4096, 4096))), float(draw(st.integers(-4096, 4096)))
    u0, v0 = u + jac[0] * s + jac[1] * t, v + jac[2] * s + jac[3] * t
    return (u0, v0, nu, nv, u, v, x, y, *jac)
