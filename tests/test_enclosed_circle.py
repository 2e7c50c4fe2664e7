"""enclosed_circle, the disk with its rim under the tangent line: edge cases, small disks, bit-exact transcription,
convergence to the exact overlap (disk_frac, the exact disk, is in test_disk.py)."""

import math

import numpy as np
import pytest
from hypothesis import given, strategies as st

import raw
import reference

pytestmark = pytest.mark.kernel

IDENTITY = (1.0, 0.0, 0.0, 1.0)
SHEAR = (1.0, 0.5, 0.0, 1.0)  # fr = 1.2807764064044151


def circle(pixels, uc=0.0, vc=0.0, radius=10.0, jac=IDENTITY, xy=(0.0, 0.0)):
    """pixels: list of world centres (u, v)."""
    n = len(pixels)
    u, v = (np.array(c, dtype=float) for c in zip(*pixels))
    cols = [np.full(n, c) for c in (*xy,)] + [u, v] + [np.full(n, j) for j in jac]
    return raw.enclosed_circle(cols[0], cols[1], u, v, uc, vc, radius, *cols[4:])


@pytest.mark.parametrize(
    "centre, kw, expected",
    [
        ((0, 0), {}, 1.0),
        ((8.9, 0), {}, 1.0),
        ((9.0, 0), {}, 1.0),  # the rim step, wholly on the disk's side of the tangent
        ((10.0, 0), {}, 0.5),
        ((6, 8), {}, 0.5),
        ((10.25, 0), {}, 0.25),
        ((-10.25, 0), {}, 0.25),
        ((0, -10.25), {}, 0.25),
        ((10.25, 0), {"xy": (1234, -56)}, 0.25),
        ((110.25, -50), {"uc": 100, "vc": -50}, 0.25),
        ((11.0, 0), {}, 0.0),
        ((11.0001, 0), {}, 0.0),
        ((8.7, 0), {"jac": SHEAR}, 1.0),
        ((8.8, 0), {"jac": SHEAR}, 1.0),
        ((11.28, 0), {"jac": SHEAR}, 0.0),
        ((11.29, 0), {"jac": SHEAR}, 0.0),
    ],
)
def test_edge_cases(centre, kw, expected):
    assert circle([centre], **kw)[0] == expected


def test_rim_is_the_tangent_line_fraction():
    # the part of that pixel inside the circle is 0.49583; the tangent line gives 0.5
    assert circle([(10.0, 0.0)])[0] == 0.5
    assert abs(exact_disk_square(10.0, 0.0, 10.0) - 0.49583) < 1e-5


# ---------------------------------------------------------------------------
# Disks no larger than the pixel footprint

JACOBIANS = [IDENTITY, SHEAR, (3.0, 1.0, -1.0, 2.0), (-2.0, 0.0, 0.0, 1.0), (1.0, 1.0, 1.0, 1.0), (0.0, 0.0, 0.0, 0.0)]


@pytest.mark.parametrize("jac", JACOBIANS)
@pytest.mark.parametrize("radius", [0.0, -0.0, -1.0, -math.inf, 1e-300, 0.01, 0.3, 0.7, 1.0, 1.5])
def test_small_disks_stay_in_range(jac, radius):
    rng = np.random.default_rng(5)
    centres = [(0.0, 0.0)] + [tuple(c) for c in rng.uniform(-3, 3, (200, 2))]
    out = circle(centres, radius=radius, jac=jac)
    assert not np.isnan(out).any()
    assert ((out >= 0) & (out <= 1)).all()
    if not radius > 0:
        assert (out == 0).all()


@pytest.mark.parametrize("jac", [IDENTITY, (2.0, 0.0, 0.0, 3.0), (1.0, 0.5, -0.25, 1.0), (-1.0, 0.0, 0.0, 1.0)])
def test_tiny_disk_inside_a_pixel_gets_its_area_ratio(jac):
    radius = 0.05
    det = jac[0] * jac[3] - jac[1] * jac[2]
    out = circle([(0.0, 0.0), (0.02, -0.01)], radius=radius, jac=jac)
    assert out[0] == out[1] == (math.pi * (radius * radius)) / abs(det)


def test_small_disk_on_a_zero_area_pixel():
    # fr > 0 but det = 0: the share is infinite and saturates at 1, never NaN
    assert circle([(0.0, 0.0)], radius=0.1, jac=(1.0, 1.0, 1.0, 1.0))[0] == 1.0


# ---------------------------------------------------------------------------
# Bit-exact against the transcription

value = st.one_of(
    st.floats(-30, 30),
    st.sampled_from([0.0, -0.0, 1.0, -1.0, 10.0, math.inf, -math.inf, math.nan, 1e-300]),
    st.floats(allow_nan=True, allow_infinity=True),
)
# pixels on and near the rim, a few ulps inside or outside
rim = st.tuples(st.floats(0, 2 * math.pi), st.floats(-2, 2), st.integers(-4, 4)).map(
    lambda t: (math.cos(t[0]) * (10 + t[1]), math.sin(t[0]) * (10 + t[1]), t[2])
)
jac_value = st.one_of(st.floats(-3, 3), st.sampled_from([0.0, -0.0, 1.0, math.nan, math.inf]))
jacobian = st.one_of(st.just(IDENTITY), st.tuples(jac_value, jac_value, jac_value, jac_value))


def nudge(x, ulps):
    for _ in range(abs(ulps)):
        x = math.nextafter(x, math.inf if ulps > 0 else -math.inf)
    return x


pixel = st.tuples(
    st.one_of(st.tuples(value, value), rim.map(lambda t: (nudge(t[0], t[2]), t[1]))),
    st.tuples(value, value),
    jacobian,
).map(lambda t: (t[1][0], t[1][1], t[0][0], t[0][1], *t[2]))
disk = st.tuples(
    st.one_of(st.just(0.0), value), st.one_of(st.just(0.0), value), st.one_of(st.just(10.0), st.floats(0, 3), value)
)


@given(disk, st.lists(pixel, min_size=1, max_size=40))
def test_matches_transcription(d, pixels):
    x, y, u, v, *jac = (list(c) for c in zip(*pixels))
    out = raw.enclosed_circle(x, y, u, v, *d, *jac)
    expected = [reference.enclosed_circle_1(p[0], p[1], p[2], p[3], *d, *p[4:]) for p in pixels]
    assert np.array_equal(raw.bits(out), raw.bits(expected))
    assert not np.isnan(out).any() and ((out >= 0) & (out <= 1)).all()


# ---------------------------------------------------------------------------
# Convergence: near the rim the tangent line deviates from the arc by the
# sagitta t*t/(2R) at distance t along it; the pixel reaches at most sqrt(2)/2
# along the tangent, so the area error is at most
# integral over |t| <= sqrt(2)/2 of t*t/(2R) dt = sqrt(2)/(12 R) < 0.118/R.


def exact_disk_square(u, v, radius):
    """Exact area of the disk of `radius` about the origin inside the unit square centred at (u, v)."""

    def g(x):  # integral of sqrt(R^2 - x^2) from 0 to x, for |x| <= R
        x = max(-radius, min(radius, x))
        return 0.5 * (x * math.sqrt(radius * radius - x * x) + radius * radius * math.asin(x / radius))

    def column(y0, y1, x0, x1):
        # integral over x in [x0, x1] of |[y0, y1] intersect [-h(x), h(x)]|, h = sqrt(R^2 - x^2):
        # split at the x where h crosses |y0| and |y1|, where the integrand changes form
        cuts = {x0, x1} | {c for c in (radius, -radius) if x0 < c < x1}
        for yy in (y0, y1):
            if abs(yy) < radius:
                xs = math.sqrt(radius * radius - yy * yy)
                cuts |= {c for c in (xs, -xs) if x0 < c < x1}
        pts = sorted(cuts)
        total = 0.0
        for a, b in zip(pts, pts[1:]):
            m = 0.5 * (a + b)
            h = math.sqrt(max(0.0, radius * radius - m * m))
            lo, hi = max(y0, -h), min(y1, h)
            if hi <= lo:
                continue
            # on this piece each bound is either the constant y or +-h(x)
            part = 0.0
            part += (g(b) - g(a)) if hi == h else hi * (b - a)
            part -= (-(g(b) - g(a))) if lo == -h else lo * (b - a)
            total += part
        return total

    return column(v - 0.5, v + 0.5, u - 0.5, u + 0.5)


@pytest.mark.parametrize("radius", [10.0, 100.0])
def test_exact_overlap_reference_adds_up(radius):
    # the reference itself: the pixels of the whole disk add up to pi R^2
    r = int(radius) + 2
    total = sum(exact_disk_square(i, j, radius) for i in range(-r, r + 1) for j in range(-r, r + 1) if abs(math.hypot(i, j) - radius) < 1.5)
    inner = sum(1 for i in range(-r, r + 1) for j in range(-r, r + 1) if math.hypot(i, j) - radius <= -1.5)
    assert abs(total + inner - math.pi * radius * radius) < 1e-6 * radius * radius


def worst_rim_error(radius, n=4000):
    rng = np.random.default_rng(int(radius))
    angle = rng.uniform(0, 2 * math.pi, n)
    d = radius + rng.uniform(-1.2, 1.2, n)
    u, v = d * np.cos(angle), d * np.sin(angle)
    zeros, ones = np.zeros(n), np.ones(n)
    out = raw.enclosed_circle(zeros, zeros, u, v, 0.0, 0.0, radius, ones, zeros, zeros, ones)
    return max(abs(out[i] - exact_disk_square(u[i], v[i], radius)) for i in range(n))


def test_rim_error_shrinks_like_one_over_radius():
    errors = {r: worst_rim_error(r) for r in (10.0, 100.0, 1000.0)}
    for r, err in errors.items():
        assert err < math.sqrt(2) / (12 * r), (r, err)
    assert errors[100.0] < errors[10.0] / 5
    assert errors[1000.0] < errors[100.0] / 5
