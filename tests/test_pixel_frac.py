"""Half-plane coverage: edge cases, bit-exact transcription, exact geometry."""

import math

import numpy as np
import pytest
from hypothesis import given, strategies as st

import raw
import reference
from exact import half_plane_fraction, scaled_up_fraction, tiny_pair_pixels

pytestmark = pytest.mark.kernel

IDENTITY = (1.0, 0.0, 0.0, 1.0)

# (line point, orientation pair, pixel centre (u, v), (x, y), Jacobian, expected)
EDGE_CASES = [
    # 45 degrees through the centre: the folded components tie, the edge is flat
    ((0, 0), (1, 1), (0, 0), (0, 0), IDENTITY, 0.5),
    ((0, 0), (1, -1), (0, 0), (0, 0), IDENTITY, 0.5),
    # axis-aligned, and the subtracted second term
    ((0.25, 0), (1, 0), (0, 0), (0, 0), IDENTITY, 0.25),
    ((0.25, 0), (-1, 0), (0, 0), (0, 0), IDENTITY, 0.75),
    ((0, 0.25), (0, 1), (0, 0), (0, 0), IDENTITY, 0.75),
    ((0, 0.25), (0, -1), (0, 0), (0, 0), IDENTITY, 0.25),
    # corner cut
    ((0.5, 0), (1, -1), (0, 0), (0, 0), IDENTITY, 1 / 8),
    ((0.5, 0), (-1, 1), (0, 0), (0, 0), IDENTITY, 7 / 8),
    # steep and flat edges
    ((0.25, 0.25), (2, -1), (0, 0), (0, 0), IDENTITY, 9 / 64),
    ((0.5, 0), (2, -1), (0, 0), (0, 0), IDENTITY, 1 / 16),
    ((0.25, 0), (1, -0.5), (0, 0), (0, 0), IDENTITY, 0.25),
    ((0, 0.25), (0.5, -1), (0, 0), (0, 0), IDENTITY, 0.25),
    ((0, 0.5), (0.5, -1), (0, 0), (0, 0), IDENTITY, 1 / 16),
    ((0, -0.25), (0.5, -1), (0, 0), (0, 0), IDENTITY, 0.75),
    # clear of the pixel; scale of the pair
    ((2, 0), (1, 0), (0, 0), (0, 0), IDENTITY, 0.0),
    ((-2, 0), (1, 0), (0, 0), (0, 0), IDENTITY, 1.0),
    ((0.25, 0), (1000, 0), (0, 0), (0, 0), IDENTITY, 0.25),
    # stretched, mirrored, sheared pixels; a displaced centre
    ((0.5, 0), (1, 0), (0, 0), (0, 0), (2, 0, 0, 1), 0.25),
    ((0.25, 0), (1, 0), (0, 0), (0, 0), (-1, 0, 0, 1), 0.25),
    ((0.5, 0), (1, 0), (0, 0), (0, 0), (1, 1, 0, 1), 1 / 8),
    ((0, 0), (1, 0), (0, 0), (0, 0), (1, 1, 0, 1), 0.5),
    ((10.25, 20), (1, 0), (10, 20), (0, 0), IDENTITY, 0.25),
    # edges exactly on a side or through a corner give exactly 0 or 1
    ((0.5, 0), (1, 0), (0, 0), (0, 0), IDENTITY, 0.0),
    ((0.5, 0), (-1, 0), (0, 0), (0, 0), IDENTITY, 1.0),
    ((-0.5, 0), (1, 0), (0, 0), (0, 0), IDENTITY, 1.0),
    ((-0.5, 0), (-1, 0), (0, 0), (0, 0), IDENTITY, 0.0),
    ((0, 0.5), (0, 1), (0, 0), (0, 0), IDENTITY, 1.0),
    ((0, 0.5), (0, -1), (0, 0), (0, 0), IDENTITY, 0.0),
    ((0, -0.5), (0, 1), (0, 0), (0, 0), IDENTITY, 0.0),
    ((0, -0.5), (0, -1), (0, 0), (0, 0), IDENTITY, 1.0),
    ((0.5, 0.5), (1, -1), (0, 0), (0, 0), IDENTITY, 0.0),
    ((0.5, 0.5), (-1, 1), (0, 0), (0, 0), IDENTITY, 1.0),
    ((-0.5, -0.5), (1, -1), (0, 0), (0, 0), IDENTITY, 1.0),
    # the pixel-frame round trip: 2**52 + 0.25 rounds to 2**52
    ((0.25, 0), (1, 0), (0, 0), (1000, 0), IDENTITY, 0.25),
    ((0.25, 0), (1, 0), (0, 0), (2.0**52, 0), IDENTITY, 0.5),
    # degenerate pairs and Jacobians
    ((0.3, -0.2), (0, 0), (0, 0), (0, 0), IDENTITY, 0.0),
    ((0.3, -0.2), (0, 0), (5, 7), (1, 2), (2, 1, -1, 3), 0.0),
    ((0.1, 0.2), (1, 0), (0, 0), (0, 0), (1, 0, 0, 0), 1.0),
    ((0.1, 0.2), (-1, 0), (0, 0), (0, 0), (1, 0, 0, 0), 0.0),
    ((0.25, 0), (math.nan, 0), (0, 0), (0, 0), IDENTITY, 0.0),
    ((0.25, 0), (1, 0), (0, 0), (0, 0), (1, math.nan, 0, 1), 0.0),
    ((0.25, 0), (1, 0), (0, 0), (0, 0), (1, 0, 0, math.nan), 0.0),
    ((math.nan, 0), (1, 0), (0, 0), (0, 0), IDENTITY, 1.0),
    ((math.nan, 0), (-1, 0), (0, 0), (0, 0), IDENTITY, 0.0),
    # magnitudes: pairs whose squared length leaves the normal range are rescaled
    ((0.25, 0), (1e154, 0), (0, 0), (0, 0), IDENTITY, 0.25),
    ((0.25, 0), (1e155, 0), (0, 0), (0, 0), IDENTITY, 0.25),
    ((0.25, 0), (1e300, 0), (0, 0), (0, 0), IDENTITY, 0.25),
    ((0.25, 0), (1e-160, 0), (0, 0), (0, 0), IDENTITY, 0.25),
    ((0.25, 0), (1e-300, 0), (0, 0), (0, 0), IDENTITY, 0.25),
    ((0.25, 0), (-1e300, 0), (0, 0), (0, 0), IDENTITY, 0.75),
    ((0.5, 0), (1e300, -1e300), (0, 0), (0, 0), IDENTITY, 1 / 8),
    ((0.5, 0), (1e-300, -1e-300), (0, 0), (0, 0), IDENTITY, 1 / 8),
    ((0.5, 0), (5e-324, -5e-324), (0, 0), (0, 0), IDENTITY, 1 / 8),
    ((0.25, 0.25), (2e200, -1e200), (0, 0), (0, 0), IDENTITY, 9 / 64),
    # a tiny pair made huge by the Jacobian
    ((0.25, 0), (1e-200, 0), (0, 0), (0, 0), (1e200, 0, 0, 1e200), 0.5),
]


def expected_bits(cases):
    return np.array([reference.pixel_frac_1(*c) for c in cases]).view(np.uint64)


@pytest.mark.parametrize("edge, pair, centre, xy, jac, expected", EDGE_CASES)
def test_edge_cases(edge, pair, centre, xy, jac, expected):
    cols = [[c] for c in (*centre, *xy, *jac)]
    shared = raw.pixel_frac_shared((*edge, *pair), *cols)
    each = raw.pixel_frac_each(*[[c] for c in (*edge, *pair)], *cols)
    assert shared[0] == each[0] == expected
    assert reference.pixel_frac_1(*edge, *pair, *centre, *xy, *jac) == expected


def test_far_line_point_is_clamped():
    # Rounding in the crossings gave 2.83 here before the raw fraction was clamped.
    args = (5121700249909075.0, -3618108314950574.0, -0.5769801687355135, 0.8167581556898825)
    out = raw.pixel_frac_shared(args, [0], [0], [0], [0], [1], [0], [0], [1])
    assert 0.0 <= out[0] <= 1.0


def test_far_line_points_stay_in_range():
    rng = np.random.default_rng(7)
    n = 20000
    angle = rng.uniform(0, 2 * np.pi, n)
    along = rng.uniform(-1, 1, n) * 10.0 ** rng.uniform(0, 17, n)
    across = rng.uniform(-2, 2, n)
    nu, nv = np.cos(angle), np.sin(angle)
    # a point on the line at distance `across` from the origin, moved far along the line (nv, nu)
    u0 = across * nu + along * nv
    v0 = -across * nv + along * nu
    zeros, ones = np.zeros(n), np.ones(n)
    jac = rng.uniform(-2, 2, (4, n))
    out = raw.pixel_frac_each(u0, v0, nu, nv, zeros, zeros, zeros, zeros, *jac)
    assert ((out >= 0) & (out <= 1)).all()
    assert np.array_equal(bits(out), expected_bits(zip(u0, v0, nu, nv, zeros, zeros, zeros, zeros, *jac)))
    out = raw.pixel_frac_each(u0, v0, nu, nv, zeros, zeros, zeros, zeros, ones, zeros, zeros, ones)
    assert ((out >= 0) & (out <= 1)).all()


def bits(a):
    return raw.bits(a)


# ---------------------------------------------------------------------------
# Bit-exact against the transcription

SPECIAL = [0.0, -0.0, 0.5, -0.5, 1.0, -1.0, math.inf, -math.inf, math.nan, 1e-310, 1e300, 2.0**52, 5e-324]
ordinary = st.floats(-3, 3, allow_nan=False)
special = st.sampled_from(SPECIAL)
anything = st.floats(allow_nan=True, allow_infinity=True)
value = st.one_of(ordinary, ordinary, ordinary, special, anything)
# quarter-grid values make ties, exact sides, corners and 45-degree edges common
snapped = st.integers(-8, 8).map(lambda k: k / 4)
coord = st.one_of(value, snapped)
jacobian = st.one_of(
    st.tuples(value, value, value, value),
    st.tuples(snapped, snapped, snapped, snapped),
    st.just(IDENTITY),
    # near-singular: two nearly parallel columns
    st.tuples(ordinary, ordinary, st.floats(1e-12, 1e-9), st.floats(-1, 1)).map(lambda t: (t[0], t[1], t[0] * (1 + t[2]), t[1] * (1 + t[2]))),
)
centre_xy = st.one_of(st.tuples(coord, coord), st.tuples(st.floats(-1e17, 1e17), st.floats(-1e17, 1e17)))
pixel = st.tuples(st.tuples(coord, coord), centre_xy, jacobian).map(lambda t: (*t[0], *t[1], *t[2]))
pair_value = st.one_of(value, snapped, st.floats(1e150, 1e308), st.floats(1e-320, 1e-150), st.floats(-1e308, -1e150))
edge = st.tuples(coord, coord, pair_value, pair_value)


@given(edge, st.lists(pixel, min_size=1, max_size=40))
def test_shared_edge_matches_transcription(e, pixels):
    cols = [list(c) for c in zip(*pixels)]
    out = raw.pixel_frac_shared(e, *cols)
    assert np.array_equal(bits(out), expected_bits((*e, *p) for p in pixels))


@given(st.lists(st.tuples(edge, pixel).map(lambda t: (*t[0], *t[1])), min_size=1, max_size=40))
def test_per_pixel_edge_matches_transcription(rows):
    out = raw.pixel_frac_each(*[list(c) for c in zip(*rows)])
    exp = expected_bits(rows)
    assert np.array_equal(bits(out), exp)
    assert not np.isnan(out).any() and ((out >= 0) & (out <= 1)).all()


# ---------------------------------------------------------------------------
# Accuracy against exact geometry


def test_fraction_equals_exact_area():
    rng = np.random.default_rng(11)
    n = 3000
    jac = rng.uniform(-2, 2, (n, 4))
    det = jac[:, 0] * jac[:, 3] - jac[:, 1] * jac[:, 2]
    keep = np.abs(det) > 0.2
    jac = jac[keep]
    n = len(jac)
    centre = rng.uniform(-5, 5, (n, 2))
    angle = rng.uniform(0, 2 * np.pi, n)
    offset = rng.uniform(-1.5, 1.5, (n, 2))
    u0, v0 = (centre + offset).T
    nu, nv = np.cos(angle), np.sin(angle)
    out = raw.pixel_frac_each(u0, v0, nu, nv, centre[:, 0], centre[:, 1], np.zeros(n), np.zeros(n), *jac.T)
    for i in range(n):
        exact = half_plane_fraction(u0[i], v0[i], nu[i], nv[i], *centre[i], *jac[i])
        assert abs(out[i] - exact) < 1e-9, i


# Tiny orientation pairs: the pair times the Jacobian falls below the normal
# range, where the products alone have lost the pair's direction; the oracle
# gets the same pair scaled by 2**600, which has the same direction.

TINY_PAIRS = [
    # (u0, v0, nu, nv, u, v, x, y, dudx, dudy, dvdx, dvdy), exact fraction (None: shapely's)
    # this gave 0.90966 for 0.62180
    ((0.0295110, -0.0227400, -9.8e-321, 1.98e-321, 0.0298030, -0.0245360, 3961.0, 2336.0,
      -3.04e-4, -5.28e-4, -1.38e-3, 1.56e-3), None),  # fmt: skip
    # a pixel 1e178 of its widths inside U > u0: this gave 0.0
    ((math.nextafter(1.0, 0.0), 0.0, 1e-158, 0.0, 1.0, 0.0, 0.0, 0.0, 1e-194, 0.0, 0.0, 1e-194), 1.0),
]


@pytest.mark.parametrize("args, exact", TINY_PAIRS)
def test_tiny_pairs_keep_their_direction(args, exact):
    if exact is None:
        exact = scaled_up_fraction(*args)
    cols = [[c] for c in args[4:]]
    shared = raw.pixel_frac_shared(args[:4], *cols)[0]
    each = raw.pixel_frac_each(*[[c] for c in args])[0]
    assert bits(shared) == bits(each) == bits(reference.pixel_frac_1(*args))
    assert abs(shared - exact) < 1e-9


@given(st.lists(tiny_pair_pixels(), min_size=1, max_size=4))
def test_tiny_pairs_against_exact_geometry(rows):
    # Each quantity of the fraction is a short product or quotient of O(1)
    # values of the pixel frame, each rounded with relative error 2**-53, and
    # shapely's area of the clipped parallelogram is as close: 1e-9 leaves a
    # wide margin, but a lost direction is off by up to 0.5.
    out = raw.pixel_frac_each(*[list(c) for c in zip(*rows)])
    assert np.array_equal(bits(out), expected_bits(rows))
    for got, r in zip(out, rows):
        assert abs(got - scaled_up_fraction(*r)) < 1e-9, r


# ---------------------------------------------------------------------------
# Arrays


def test_out_aliasing_an_input_gives_the_same_results():
    rng = np.random.default_rng(3)
    n = 257
    cols = [rng.uniform(-2, 2, n) for _ in range(8)]
    edge = (0.1, -0.2, 0.6, 0.8)
    separate = raw.pixel_frac_shared(edge, *cols)
    u = raw.Buf(cols[0])
    raw.pixel_frac_shared(edge, *cols, out=u)
    # the aliased call read each u[i] before replacing it
    assert np.array_equal(bits(u.a), bits(separate))


def test_zero_count_touches_nothing():
    import _fenwok

    bufs = [raw.Buf([1.5, 2.5]) for _ in range(13)]
    _fenwok.pixel_frac(0.0, 0.0, 1.0, 0.0, *(b.addr for b in bufs[:9]), 0)
    _fenwok.pixel_frac(*(b.addr for b in bufs), 0)
    for b in bufs:
        b.check_guards()
        assert list(b.a) == [1.5, 2.5]


# ---------------------------------------------------------------------------
# Pixels clear of the edge: the SIMD loops write 0 or 1 without the kernel
# wherever reference.clear_of_edge decides a pixel, and the kernel must give
# exactly that there. The pixels below straddle the test's margin where the
# kernel's own rounding is largest: far pixel coordinates (the round trip
# through x and y), a line point far along the edge, anisotropic, tiny and
# huge pixels, tiny and huge pairs.


def reach_and_margin(u0, v0, nu, nv, u, v, x, y, dudx, dudy, dvdx, dvdy):
    """The pixel's reach (|a| + |b|)/2 and the clear test's margin, both in units of g."""
    du, dv = u0 - u, v0 - v
    ab = abs(nu * dudx - nv * dvdx) + abs(nv * dvdy - nu * dudy)
    adet = abs(dvdy * dudx - dudy * dvdx)
    c = max(abs(dudx) + abs(dudy), abs(dvdx) + abs(dvdy))
    n = abs(nu) + abs(nv)
    margin = 2.0**-24 * n * c * (c * (abs(du) + abs(dv)) + adet * (abs(x) + abs(y) + 1) * 2.0**-20)
    return ab / 2, margin / adet if adet else math.inf


def margin_pixel(pixel, t, side):
    """pixel = (nu, nv, u, v, x, y, jac, along): the edge's line point put so that |g| is the
    pixel's reach plus t margins, with the sign of side, and `along` further along the edge."""
    nu, nv, u, v, x, y, jac, along = pixel
    du, dv = along * nv, along * nu  # along the edge: g stays
    for _ in range(3):  # the margin depends a little on the line point
        reach, margin = reach_and_margin(u + du, v + dv, nu, nv, u, v, x, y, *jac)
        lam = side * (reach + t * margin) / (nu * nu + nv * nv)
        du, dv = lam * nu + along * nv, -lam * nv + along * nu
    return (u + du, v + dv, nu, nv, u, v, x, y, *jac)


@st.composite
def margin_pixels(draw):
    """Arguments of margin_pixel, t and side aside."""
    scale = 2.0 ** draw(st.sampled_from([0, 0, -20, 20, -150, 150]))
    # J = scale * rotation * [[p, h*p], [0, +-q]] with p/q = stretch: c^2/|det| from 1 to about
    # 2^28, past the 2^24 that the test allows
    stretch = 2.0 ** draw(st.integers(0, 13))
    phi, h = draw(st.floats(0, 2 * math.pi)), draw(st.floats(-1, 1))
    p, q = math.sqrt(stretch), draw(st.sampled_from([1, -1])) / math.sqrt(stretch)
    cs, sn = math.cos(phi) * scale, math.sin(phi) * scale
    jac = (cs * p, cs * h * p - sn * q, sn * p, sn * h * p + cs * q)
    angle, k = draw(st.floats(0, 2 * math.pi)), draw(st.sampled_from([0, 0, -60, 60, -170]))
    nu, nv = math.ldexp(math.cos(angle), k), math.ldexp(math.sin(angle), k)
    far = st.integers(20, 64).map(lambda e: 2.0**e)
    x, y = draw(st.one_of(st.tuples(st.integers(-4096, 4096), st.integers(-4096, 4096)), st.tuples(far, far)))
    u, v = scale * draw(st.floats(-5, 5)), scale * draw(st.floats(-5, 5))
    along = scale * draw(st.one_of(st.just(0.0), st.floats(-10, 10), far.map(lambda a: a / 2**20)))
    return (nu, nv, u, v, float(x), float(y), jac, along)


margins = st.one_of(st.sampled_from([-0.5, 0.0, 0.5, 0.99, 1.0, 1.01, 2.0]), st.floats(-1, 16))


@given(margin_pixels(), margins, st.sampled_from([1, -1]))
def test_clear_pixels_have_the_kernel_fraction(pixel, t, side):
    args = margin_pixel(pixel, t, side)
    decided = reference.clear_of_edge(*args)
    if decided is not None:
        assert bits(reference.pixel_frac_1(*args)) == bits(decided), args
