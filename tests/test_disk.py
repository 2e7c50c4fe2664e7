"""disk_frac and ellipse_frac: 50-digit arithmetic, photutils, sums, symmetry, the tangent bound, the pixel rules."""

import math

import numpy as np
import pytest
from hypothesis import given, settings, strategies as st

import exact_overlap as exact
import fenwok
from raw import bits

pytestmark = pytest.mark.kernel

# The documented accuracy: within 1e-13 of the pixel's area (README).
TOL = 1e-13
# The 50-digit oracle costs a millisecond or two a pixel: a tenth of the
# profile's examples (200 under ci).
MPMATH = settings(max_examples=max(20, settings().max_examples // 10))
# Generated pixel sets cost some milliseconds each: a quarter (500 under ci).
QUARTER = settings(max_examples=max(50, settings().max_examples // 4))


def frac(*args):
    return float(fenwok.disk_frac(*args))


def efrac(*args):
    return float(fenwok.ellipse_frac(*args))


# ---------------------------------------------------------------------------
# Pixels

log_uniform = lambda lo, hi: st.floats(math.log(lo), math.log(hi)).map(math.exp)  # noqa: E731


@st.composite
def jacobians(draw):
    """Rotated, sheared, anisotropic, mirrored and nearly singular pixels."""
    th = draw(st.floats(0, 2 * math.pi))
    c, s = math.cos(th), math.sin(th)
    if draw(st.integers(0, 3)) == 0:
        # Columns a relative 1e-6 .. 1e-2 from parallel.
        a, b = draw(log_uniform(0.3, 3)), draw(st.floats(0.5, 2) | st.floats(-2, -0.5))
        eps = draw(log_uniform(1e-6, 1e-2))
        col0 = (a * c, a * s)
        col1 = (b * col0[0] - eps * a * s, b * col0[1] + eps * a * c)
        return (col0[0], col1[0], col0[1], col1[1])
    s1, s2 = draw(log_uniform(0.3, 3)), draw(log_uniform(0.3, 3))
    sh = draw(st.floats(-1, 1))
    m = -1.0 if draw(st.booleans()) else 1.0
    # R(th) [[s1, sh s2], [0, s2]] diag(1, m)
    return (c * s1, (c * sh * s2 - s * s2) * m, s * s1, (s * sh * s2 + c * s2) * m)


def circumradius(j):
    a, b, c, d = j
    return 0.5 * max(math.hypot(a + b, c + d), math.hypot(a - b, c - d))


@st.composite
def disk_cases(draw):
    """(u, v, uc, vc, radius, *J): a pixel on or near the rim of a disk far from the origin."""
    j = draw(jacobians())
    radius = draw(log_uniform(1e-3, 1e6))
    far = 10.0 ** draw(st.integers(0, 7))
    uc, vc = draw(st.floats(-far, far)), draw(st.floats(-far, far))
    rho = circumradius(j)
    phi = draw(st.floats(0, 2 * math.pi))
    r = max(0.0, radius + draw(st.floats(-1.5, 1.5)) * rho)
    return (uc + r * math.cos(phi), vc + r * math.sin(phi), uc, vc, radius, *j)


@st.composite
def ellipse_cases(draw):
    """(u, v, uc, vc, a, b, angle, *J): a pixel near the rim of an ellipse of axis ratio up to 1e4."""
    j = draw(jacobians())
    major = draw(log_uniform(0.1, 1e5))
    minor = major / draw(log_uniform(1, 1e4))
    a, b = (major, minor) if draw(st.booleans()) else (minor, major)
    angle = draw(st.floats(-10, 10) | st.sampled_from([1e6 + 0.1, -3e10, 1e300]))
    far = 10.0 ** draw(st.integers(0, 6))
    uc, vc = draw(st.floats(-far, far)), draw(st.floats(-far, far))
    t = draw(st.floats(0, 2 * math.pi))
    rho = circumradius(j)
    x, y = a * math.cos(t), b * math.sin(t)
    ca, sa = math.cos(angle), math.sin(angle)
    du, dv = draw(st.floats(-1.5, 1.5)) * rho, draw(st.floats(-1.5, 1.5)) * rho
    return (uc + ca * x - sa * y + du, vc + sa * x + ca * y + dv, uc, vc, a, b, angle, *j)


# ---------------------------------------------------------------------------
# Against 50-digit arithmetic


@MPMATH
@given(disk_cases())
def test_disk_against_50_digits(case):
    assert abs(frac(*case) - float(exact.disk_frac(*case))) <= TOL


@MPMATH
@given(ellipse_cases())
def test_ellipse_against_50_digits(case):
    assert abs(efrac(*case) - float(exact.ellipse_frac(*case))) <= TOL


# Placements where crossings merge or sit on a corner: a side tangent from
# outside or inside, corners exactly on the circle (3-4-5), the disk
# inscribed in the pixel (four double roots), inside one pixel touching a
# side, through all four corners, a pixel centred on the disk centre.
IDENTITY, SHEAR = (1.0, 0.0, 0.0, 1.0), (1.0, 0.5, 0.0, 1.0)
SPECIAL = [
    ((0.0, 5.5, 0.0, 0.0, 5.0, *IDENTITY), "bottom side tangent from outside"),
    ((0.0, 4.5, 0.0, 0.0, 5.0, *IDENTITY), "top side tangent from inside"),
    ((3.5, 4.5, 0.0, 0.0, 5.0, *IDENTITY), "lower-left corner on the circle"),
    ((2.5, 3.5, 0.0, 0.0, 5.0, *IDENTITY), "upper-right corner on the circle"),
    ((3.0, 4.5, 0.0, 0.0, 5.0, *IDENTITY), "side midpoint through (3, 4)"),
    ((0.0, 0.0, 0.0, 0.0, 0.5, *IDENTITY), "inscribed: four tangent sides"),
    ((0.0, 0.0, 0.0, -0.25, 0.25, *IDENTITY), "inside, touching the bottom side"),
    ((0.0, 0.0, 0.0, 0.0, math.sqrt(0.5), *IDENTITY), "through the four corners"),
    ((0.1, -0.2, 0.0, 0.0, 1e-3, *SHEAR), "a small disk inside the pixel"),
    ((0.5, 0.0, 0.0, 0.0, 1e-3, *IDENTITY), "a small disk centred on a side"),
    ((0.5, 0.5, 0.0, 0.0, 1e-3, *IDENTITY), "a small disk centred on a corner"),
    ((0.0, 0.0, 0.0, 0.0, 7.0, 2.0, 1.9, 0.0, 0.1), "a sliver through the centre"),
    ((1e7 + 0.5, 0.0, 1e7 - 1e6, 0.0, 1e6, *IDENTITY), "radius 1e6, 1e7 away, rim through the centre"),
    ((1e7 + 0.5, 0.5, 1e7 - 1e6, 0.0, 1e6, *SHEAR), "the same, sheared"),
]


@pytest.mark.parametrize("case", [c for c, _ in SPECIAL], ids=[i for _, i in SPECIAL])
def test_special_placements_against_50_digits(case):
    assert abs(frac(*case) - float(exact.disk_frac(*case))) <= TOL


def test_exact_values():
    assert frac(0.0, 0.0, 0.0, 0.0, 0.5, *IDENTITY) == pytest.approx(math.pi / 4, abs=1e-15)
    assert frac(0.0, 5.5, 0.0, 0.0, 5.0, *IDENTITY) == 0.0
    assert frac(0.0, 0.0, 0.0, 0.0, 1.0, *IDENTITY) == 1.0


# ---------------------------------------------------------------------------
# Against photutils' exact overlap, identity pixels


def photutils_grid(side, uc, vc):
    # photutils centres the shape on the origin; pixel k spans k - 1/2 .. k + 1/2.
    return (-0.5 - uc, side - 0.5 - uc, -0.5 - vc, side - 0.5 - vc, side, side)


@pytest.mark.parametrize("radius, uc, vc", [(20.3, 31.3, 30.6), (0.7, 3.2, 2.9), (5.0, 8.0, 8.0), (31.0, 32.0, 31.5)])
def test_disk_against_photutils(radius, uc, vc):
    from photutils.geometry import circular_overlap_grid

    side = 64
    y, x = np.mgrid[0:side, 0:side].astype(float)
    theirs = circular_overlap_grid(*photutils_grid(side, uc, vc), radius, 1, 1)
    ours = fenwok.disk_frac(x, y, uc, vc, radius, 1.0, 0.0, 0.0, 1.0)
    assert np.abs(ours - theirs).max() <= 1e-12


@pytest.mark.parametrize("a, b, angle", [(25.0, 9.0, 0.5), (9.0, 25.0, -2.0), (30.0, 0.4, 1.2), (3.0, 2.0, 0.0)])
def test_ellipse_against_photutils(a, b, angle):
    from photutils.geometry import elliptical_overlap_grid

    side, uc, vc = 64, 31.3, 30.6
    y, x = np.mgrid[0:side, 0:side].astype(float)
    theirs = elliptical_overlap_grid(*photutils_grid(side, uc, vc), a, b, angle, 1, 1)
    ours = fenwok.ellipse_frac(x, y, uc, vc, a, b, angle, 1.0, 0.0, 0.0, 1.0)
    assert np.abs(ours - theirs).max() <= 1e-12


# ---------------------------------------------------------------------------
# Sums, monotony, symmetry


def sheared_grid(side, jac, origin):
    y, x = np.mgrid[0:side, 0:side].astype(float)
    a, b, c, d = jac
    return origin[0] + a * x + b * y, origin[1] + c * x + d * y


@pytest.mark.parametrize(
    "jac, shape",
    [
        ((1.0, 0.3, 0.0, 1.0), (37.3,)),
        ((-0.7, 0.2, 0.3, 0.9), (3.2,)),
        ((0.4, 0.0, 0.0, 2.5), (30.0, 11.0, 0.7)),
        ((1.1, -0.4, 0.2, 0.6), (25.0, 2.0, -1.3)),
    ],
)
def test_fractions_add_up_to_the_area(jac, shape):
    side = 160
    a, b, c, d = jac
    # The grid's middle pixel at the shape's centre (0.3, -0.2).
    u, v = sheared_grid(side, jac, (0.3 - 80 * (a + b), -0.2 - 80 * (c + d)))
    det = abs(jac[0] * jac[3] - jac[1] * jac[2])
    if len(shape) == 1:
        (r,) = shape
        got, want = fenwok.disk_frac(u, v, 0.3, -0.2, r, *jac).sum(), math.pi * r * r / det
    else:
        a, b, angle = shape
        got, want = fenwok.ellipse_frac(u, v, 0.3, -0.2, a, b, angle, *jac).sum(), math.pi * a * b / det
    assert abs(got - want) <= 1e-12 * want


def test_monotone_in_the_radius():
    rng = np.random.default_rng(3)
    n = 4000
    phi = rng.uniform(0, 2 * np.pi, n)
    r = 10.0 + rng.uniform(-1.5, 1.5, n)
    u, v = r * np.cos(phi), r * np.sin(phi)
    jac = [rng.uniform(-1.2, 1.2, n) for _ in range(4)]
    prev = np.zeros(n)
    for radius in 10.0 * (1.0 + np.linspace(-0.05, 0.05, 201)):
        cur = fenwok.disk_frac(u, v, 0.0, 0.0, radius, *jac)
        assert (cur >= prev).all()
        prev = cur


def test_symmetric_placements_give_identical_bits():
    # Quarter turns and mirrors about the disk centre carry the pixel onto
    # the same overlap; every product and sum of the computation then meets
    # the same values (in another order where it commutes).
    rng = np.random.default_rng(4)
    n = 5000
    for radius in (0.3, 3.0, 700.0):
        phi = rng.uniform(0, 2 * np.pi, n)
        r = radius + rng.uniform(-2, 2, n)
        u, v = r * np.cos(phi), r * np.sin(phi)
        a, b, c, d = (rng.uniform(-1.5, 1.5, n) for _ in range(4))
        base = bits(fenwok.disk_frac(u, v, 0.0, 0.0, radius, a, b, c, d))
        for uu, vv, j in [
            (-v, u, (-c, -d, a, b)),  # a quarter turn
            (-u, -v, (-a, -b, -c, -d)),  # a half turn
            (u, -v, (a, b, -c, -d)),  # a mirror
            (v, u, (c, d, a, b)),  # the other mirror
        ]:
            assert (bits(fenwok.disk_frac(uu, vv, 0.0, 0.0, radius, *j)) == base).all()


# ---------------------------------------------------------------------------
# The tangent-line approximation against the exact value


def tangent_bound(u, v, uc, vc, radius, jac):
    """README: (w^3/(24R) + w^5/(160R^3)) / |det J|, w the pixel's width along the rim's tangent."""
    a, b, c, d = jac
    du, dv = u - uc, v - vc
    dist = math.hypot(du, dv)
    tu, tv = -dv / dist, du / dist
    w = abs(tu * a + tv * c) + abs(tu * b + tv * d)
    return (w**3 / (24 * radius) + w**5 / (160 * radius**3)) / abs(a * d - b * c)


@QUARTER
@given(disk_cases().filter(lambda c: 2.0 <= c[4] <= 1e4), st.integers(0, 2))
def test_enclosed_circle_within_its_bound(case, shape):
    u, v, uc, vc, radius, *jac = case
    if shape == 1:  # long, thin pixels along random directions
        jac = [jac[0] * 4.0, jac[1] * 0.25, jac[2] * 4.0, jac[3] * 0.25]
    det = jac[0] * jac[3] - jac[1] * jac[2]
    if abs(det) < 1e-3 or 2 * circumradius(jac) > radius:
        return
    tangent = float(fenwok.enclosed_circle(0.0, 0.0, u, v, uc, vc, radius, *jac))
    exact_frac = frac(u, v, uc, vc, radius, *jac)
    excess = tangent - exact_frac
    # enclosed_circle places its line in plain doubles: a few ulp of the
    # coordinates, over the pixel's size.
    slack = TOL + 2.0**-49 * max(abs(u), abs(v), abs(uc), abs(vc), radius) / math.sqrt(abs(det))
    assert -slack <= excess <= tangent_bound(u, v, uc, vc, radius, jac) + slack


def test_the_tangent_bound_is_tight():
    # A unit pixel whose diagonal lies along the tangent: w = sqrt 2, and the
    # excess reaches nearly the whole bound (0.118/R of the pixel).
    radius, s = 50.0, math.sqrt(0.5)
    jac = (s, -s, s, s)
    u, v = radius, 0.0
    excess = float(fenwok.enclosed_circle(0.0, 0.0, u, v, 0.0, 0.0, radius, *jac)) - frac(u, v, 0.0, 0.0, radius, *jac)
    bound = tangent_bound(u, v, 0.0, 0.0, radius, jac)
    assert 0.98 * bound <= excess <= bound
    assert bound == pytest.approx(2**1.5 / (24 * radius) + 2**2.5 / (160 * radius**3), rel=1e-12)


# ---------------------------------------------------------------------------
# Pixel rules and range


BAD = [math.nan, math.inf, -math.inf]


@pytest.mark.parametrize("k", range(6))
@pytest.mark.parametrize("bad", BAD)
def test_a_non_finite_input_gives_zero(k, bad):
    args = [0.2, 0.1, 1.0, 0.0, 0.0, 1.0]
    args[k] = bad
    u, v, *jac = args
    assert frac(u, v, 0.0, 0.0, 1.0, *jac) == 0.0
    assert efrac(u, v, 0.0, 0.0, 1.0, 2.0, 0.3, *jac) == 0.0


@pytest.mark.parametrize(
    "u, v, jac, want",
    [
        (0.5, 0.0, (0.0, 0.0, 0.0, 0.0), 1.0),
        (1.0, 0.0, (0.0, 0.0, 0.0, 0.0), 1.0),  # on the rim: the disk is closed
        (1.0000000000000002, 0.0, (0.0, 0.0, 0.0, 0.0), 0.0),
        (0.9, 0.0, (1.0, 2.0, 0.5, 1.0), 1.0),  # rank 1, pixel beyond the rim
        (1.5, 0.0, (1.0, 2.0, 0.5, 1.0), 0.0),
        (3.0, 4.0, (3.0, 6.0, 4.0, 8.0), 0.0),
    ],
)
def test_a_pixel_of_zero_area_takes_its_centre(u, v, jac, want):
    assert frac(u, v, 0.0, 0.0, 1.0, *jac) == want


def test_zero_radius_or_semi_axis_gives_zero():
    assert frac(0.0, 0.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 1.0) == 0.0
    assert frac(0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0) == 0.0
    assert efrac(0.0, 0.0, 0.0, 0.0, 0.0, 5.0, 0.0, 1.0, 0.0, 0.0, 1.0) == 0.0
    assert efrac(0.0, 0.0, 0.0, 0.0, 5.0, 0.0, 0.0, 1.0, 0.0, 0.0, 1.0) == 0.0


any_double = st.floats(allow_nan=True, allow_infinity=True)
extreme = st.sampled_from([0.0, -0.0, 1e-300, -1e-300, 5e-324, 1e300, -1e300, 1.7e308, 2.0**-150, 2.0**150, 1.0])
value = st.one_of(any_double, extreme, st.floats(-10, 10))


@QUARTER
@given(
    st.lists(st.tuples(*[value] * 6), min_size=1, max_size=12),
    st.tuples(st.one_of(extreme, st.floats(-10, 10)), st.one_of(extreme, st.floats(-10, 10))),
    st.one_of(st.sampled_from([0.0, 5e-324, 1e-300, 2.0**-960, 2.0**961, 1e300, 1.7e308]), st.floats(0, 20)),
    st.floats(0, 20) | extreme.map(abs),
    st.floats(-1e3, 1e3),
)
def test_every_fraction_lies_in_the_unit_interval_and_the_array_form_is_the_single_pixel_form(pixels, centre, r, r2, angle):
    cols = [np.array(c) for c in zip(*pixels)]
    uc, vc = centre
    for call in (
        lambda *p: fenwok.disk_frac(p[0], p[1], uc, vc, r, *p[2:]),
        lambda *p: fenwok.ellipse_frac(p[0], p[1], uc, vc, r, r2, angle, *p[2:]),
    ):
        out = call(*cols)
        assert not np.isnan(out).any() and ((out >= 0) & (out <= 1)).all()
        single = [call(*(float(c[i]) for c in cols)) for i in range(len(pixels))]
        assert (bits(out) == bits(np.array(single))).all()
