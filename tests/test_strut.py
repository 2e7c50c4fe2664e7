"""Strut coverage: edge cases, bit-exact transcription, exact areas between the edges."""

import math

import numpy as np
import pytest
import shapely
from hypothesis import given, strategies as st

import _fenwok
import raw
import reference

pytestmark = pytest.mark.kernel

IDENTITY = (1.0, 0.0, 0.0, 1.0)


def strut(pixels, diameter=100.0, e1=(-1.0, 0.0, 1.0, 0.0), e2=(1.0, 0.0, 1.0, 0.0), jac=IDENTITY):
    n = len(pixels)
    u, v = (np.array(c, dtype=float) for c in zip(*pixels))
    zeros = np.zeros(n)
    return raw.enclosed_strut(zeros, zeros, u, v, (diameter, *e1, *e2), *(np.full(n, j) for j in jac))


WIDE = {"e1": (-5.0, 0.0, 1.0, 0.0), "e2": (5.0, 0.0, 1.0, 0.0)}
TEN = {"e1": (-1.0, 0.0, 10.0, 0.0), "e2": (1.0, 0.0, 10.0, 0.0)}
HALF = {"e1": (-1.0, 0.0, 0.5, 0.0), "e2": (1.0, 0.0, 0.5, 0.0)}


@pytest.mark.parametrize(
    "centre, kw, expected",
    [
        ((0, 0), {}, 1.0),
        ((0.75, 0), {}, 0.75),
        ((-1, 0), {}, 0.5),
        ((-1.25, 0), {}, 0.25),
        ((1.25, 0), {}, 0.25),
        ((2.9, 0), {}, 0.0),
        ((3.0, 0), {}, 0.0),
        ((-3.0, 0), {}, 0.0),
        ((0, 30), {}, 1.0),
        ((0, 49.99), {}, 1.0),
        ((0, 50), {}, 0.0),  # centre on the disk's rim
        ((0, 4.99), {"diameter": 10.0}, 1.0),
        ((0, 5), {"diameter": 10.0}, 0.0),
        ((3, 4), {"diameter": 10.0}, 0.0),
        ((0, 4.99), {"diameter": -10.0}, 1.0),
        ((0, 0), {"diameter": 0.0}, 0.0),
        ((0, 1e150), {"diameter": math.inf}, 1.0),
        ((0, 1e160), {"diameter": math.inf}, 0.0),  # the squared distance overflows
        # a wide strut: pixels far from both edges but between them are wholly covered
        ((0, 0), WIDE, 1.0),
        ((-2.99, 0), WIDE, 1.0),
        ((-5, 0), WIDE, 0.5),
        ((-4.75, 0), WIDE, 0.75),
        ((3.1, 0), WIDE, 1.0),
        ((8, 0), WIDE, 0.0),
        ((-8, 0), WIDE, 0.0),
        # nearness is measured in world units, whatever the length of the pairs
        ((-0.9, 0), TEN, 0.6),
        ((-0.7, 0), TEN, 0.8),
        ((0, 0), TEN, 1.0),
        ((3, 0), TEN, 0.0),
        ((-3, 0), TEN, 0.0),
        ((-0.7, 0), HALF, 0.8),
        # edge 2 facing the other way: the plain difference of the fractions
        ((-1, 0), {"e2": (1.0, 0.0, -1.0, 0.0)}, -0.5),
        ((1, 0), {"e2": (1.0, 0.0, -1.0, 0.0)}, 0.5),
        ((0, 0), {"e2": (1.0, 0.0, -1.0, 0.0)}, 0.0),
        ((math.nan, 0), {}, 0.0),
        ((0, 0), {"jac": (1.0, math.nan, 0.0, 1.0)}, 0.0),
        ((0, 0), {"e1": (-1.0, 0.0, 0.0, 0.0)}, 0.0),  # an empty edge-1 region
    ],
)
def test_edge_cases(centre, kw, expected):
    assert strut([centre], **kw)[0] == expected


# ---------------------------------------------------------------------------
# Bit-exact against the transcription

value = st.one_of(
    st.floats(-6, 6),
    st.integers(-24, 24).map(lambda k: k / 4),
    st.sampled_from([0.0, -0.0, math.inf, -math.inf, math.nan]),
    st.floats(allow_nan=True, allow_infinity=True),
)
pair = st.one_of(st.tuples(value, value), st.floats(0, 2 * math.pi).map(lambda a: (math.cos(a), math.sin(a))))
edge = st.tuples(value, value, pair).map(lambda t: (t[0], t[1], *t[2]))
jac_value = st.one_of(st.floats(-3, 3), st.sampled_from([0.0, 1.0, -1.0, math.nan, math.inf]))
pixel = st.tuples(value, value, value, value, st.one_of(st.just(IDENTITY), st.tuples(jac_value, jac_value, jac_value, jac_value)))
diameter = st.one_of(st.just(100.0), st.floats(-20, 20), st.sampled_from([0.0, math.inf, math.nan]))


@given(diameter, edge, edge, st.lists(pixel, min_size=1, max_size=40))
def test_matches_transcription(d, e1, e2, pixels):
    x, y, u, v = (list(c) for c in list(zip(*pixels))[:4])
    jac = [list(c) for c in zip(*(p[4] for p in pixels))]
    out = raw.enclosed_strut(x, y, u, v, (d, *e1, *e2), *jac)
    expected = [reference.enclosed_strut_1(*p[:4], d, *e1, *e2, *p[4]) for p in pixels]
    assert np.array_equal(raw.bits(out), raw.bits(expected))
    assert not np.isnan(out).any() and ((out >= -1) & (out <= 1)).all()


# ---------------------------------------------------------------------------
# Against exact geometry: two parallel edges facing the same way, edge 2 on
# edge 1's positive side, the pixel centres well inside the disk.


@pytest.mark.parametrize("width", [0.3, 1.5, 4.0, 12.0])
def test_fraction_equals_exact_area_between_the_edges(width):
    rng = np.random.default_rng(int(width * 10))
    n = 800
    angle = rng.uniform(0, 2 * math.pi)
    nu, nv = math.cos(angle) * 3.0, math.sin(angle) * 3.0  # unnormalised on purpose
    inward = np.array([nu, -nv]) / math.hypot(nu, nv)
    along = np.array([inward[1], -inward[0]])
    p1 = rng.uniform(-2, 2, 2)
    p2 = p1 + width * inward + rng.uniform(-3, 3) * along
    jac = rng.uniform(-1.5, 1.5, (n, 4))
    jac = jac[np.abs(jac[:, 0] * jac[:, 3] - jac[:, 1] * jac[:, 2]) > 0.3]
    n = len(jac)
    mid = (p1 + p2) / 2
    centres = mid + rng.uniform(-width - 4, width + 4, (n, 1)) * inward + rng.uniform(-10, 10, (n, 1)) * along
    zeros = np.zeros(n)
    out = raw.enclosed_strut(zeros, zeros, centres[:, 0], centres[:, 1], (200.0, *p1, nu, nv, *p2, nu, nv), *jac.T)
    size = 1000.0
    band = shapely.Polygon([p1 + size * along, p1 - size * along, p2 - size * along, p2 + size * along])
    for i in range(n):
        dudx, dudy, dvdx, dvdy = jac[i]
        u, v = centres[i]
        corners = [(u + dudx * s + dudy * t, v + dvdx * s + dvdy * t) for s, t in ((-0.5, -0.5), (0.5, -0.5), (0.5, 0.5), (-0.5, 0.5))]
        pix = shapely.Polygon(corners)
        exact = pix.intersection(band).area / pix.area
        assert abs(out[i] - exact) < 1e-9, (i, out[i], exact)


# ---------------------------------------------------------------------------
# The Jacobian of a pixel is read only when its centre is inside the disk: a
# caller may pass Jacobian arrays that are valid there alone.

JAC = (1.0, 0.1, -0.05, 0.95)


def in_disk_row(m, p, q):
    """x, y, u, v of centres 0, 1, ..., m+p+q-1 on V = 0 and a strut whose disk holds [m, m+p)."""
    u = np.arange(float(m + p + q))
    v = np.zeros_like(u)
    mu = m + (p - 1) / 2  # |u - mu| < p/2 exactly for those
    # the band -0.3 < V < 0.3: every pixel near both edges
    return [u, v, u, v], (float(p), mu, 0.3, 0.0, 1.0, mu, -0.3, 0.0, 1.0)


def windowed_jacobian_case(m, q, varied):
    """A call whose Jacobian arrays can be read for the pixels inside the disk only, and its result."""
    p = raw.PAGE // 8  # one page of pixels inside: both boundaries fall on a page boundary
    cols, s = in_disk_row(m, p, q)
    n = len(cols[0])
    rng = np.random.default_rng(m * 100 + q)
    jac = [np.full(n, j) + (rng.normal(scale=0.1, size=n) if varied else 0.0) for j in JAC]
    expected = np.array([reference.enclosed_strut_1(*r[:4], *s, *r[4:]) for r in zip(*cols, *jac)])
    windows = [raw.Window(j, m, m + p) for j in jac]

    def call():
        out = np.full(n, -7.0)
        _fenwok.enclosed_strut(*(c.ctypes.data for c in cols), *s, *(w.addr for w in windows), out.ctypes.data, n)
        return out

    return call, expected


# (pixels before the disk, after it): vectors that mix pixels inside and
# outside at both ends of the disk, for 2, 4 and 8 lanes, and partial tails
WINDOWS = [(0, 0), (1, 0), (0, 1), (3, 6), (7, 13), (9, 1), (5, 2)]


@pytest.mark.parametrize("varied", [False, True], ids=["one Jacobian", "varied"])
@pytest.mark.parametrize("m, q", WINDOWS)
def test_jacobian_read_only_inside_the_disk(m, q, varied):
    call, expected = windowed_jacobian_case(m, q, varied)
    assert np.array_equal(raw.bits(call()), raw.bits(expected))


def null_jacobian_call(n):
    """n pixels all outside the disk, with Jacobian address 0."""
    u = np.arange(float(n)) + 10.0
    zeros = np.zeros(n)
    out = np.full(n, -7.0)
    s = (4.0, -1.0, 0.0, 1.0, 0.0, 1.0, 0.0, 1.0, 0.0)

    def call():
        _fenwok.enclosed_strut(*(a.ctypes.data for a in (zeros, zeros, u, zeros)), *s, 0, 0, 0, 0, out.ctypes.data, n)
        return out.copy()

    return call


@pytest.mark.parametrize("n", [1, 7, 8, 17, 100])
def test_no_jacobian_needed_outside_the_disk(n):
    assert (null_jacobian_call(n)() == 0.0).all()
