"""Exact polygon coverage: against the exact rational reference and shapely, both paths, the pixel rules, region forms, bad input, workers."""

import math
import os
import subprocess
import sys
import textwrap
from fractions import Fraction

import numpy as np
import pytest
import shapely
from hypothesis import assume, example, given, strategies as st

import fenwok
import polygon_reference as ref
from fenwok import _core
from raw import bits

pytestmark = pytest.mark.kernel

U = 2.0**-53

# ---------------------------------------------------------------------------
# Pixels and regions

def jacobian(theta, scale, ratio, shear, mirror):
    """R(theta) @ [[1, shear], [0, ratio]] * scale, the second column negated when mirrored."""
    c, s = math.cos(theta), math.sin(theta)
    m = -1.0 if mirror else 1.0
    return (c * scale, (c * shear - s * ratio) * scale * m, s * scale, (s * shear + c * ratio) * scale * m)


def jacobians(singular=True):
    """Rotated, sheared, mirrored pixels, and (singular=True) nearly singular ones."""
    ratio = st.one_of(st.floats(0.3, 1.0), st.floats(1e-4, 1e-2)) if singular else st.floats(0.3, 1.0)
    return st.builds(jacobian, st.floats(0, 2 * math.pi), st.floats(0.3, 3.0), ratio, st.floats(-1.0, 1.0), st.booleans())


@st.composite
def rings_near(draw, ny, nx, far=True):
    """Rings in the pixel frame around a ny x nx grid: convex, star-shaped, self-crossing, holed or crossing each other."""
    kind = draw(st.sampled_from(["convex", "star", "crossing", "holed", "two-crossing"]))
    cx, cy = draw(st.floats(-1, nx)), draw(st.floats(-1, ny))
    size = draw(st.floats(0.3, 2.5 * max(nx, ny)))

    def polygon(n, jagged):
        t = np.sort(draw(st.lists(st.floats(0, 2 * math.pi), min_size=n, max_size=n)))
        r = np.array(draw(st.lists(st.floats(0.2, 1.0), min_size=n, max_size=n))) if jagged else np.ones(n)
        return np.c_[cx + size * r * np.cos(t), cy + size * r * np.sin(t)]

    n = draw(st.integers(3, 7))
    if kind == "convex":
        rings = [polygon(n, False)]
    elif kind == "star":
        rings = [polygon(n, True)]
    elif kind == "crossing":
        pts = draw(st.lists(st.tuples(st.floats(-2, nx + 1), st.floats(-2, ny + 1)), min_size=n, max_size=n))
        rings = [np.array(pts)]
    elif kind == "holed":
        outer = polygon(n, False)
        inner = cx + (outer - cx) * draw(st.floats(0.2, 0.8))
        rings = [outer, inner if draw(st.booleans()) else inner[::-1]]
    else:
        rings = [polygon(n, True), polygon(draw(st.integers(3, 5)), False) + draw(st.floats(-1, 1))]
    if far and draw(st.booleans()):
        # A vertex far away: a pixel away up to a million pixels.
        k = draw(st.integers(0, len(rings[0]) - 1))
        rings[0][k] = rings[0][k] + np.array([math.cos(draw(st.floats(0, 7))), math.sin(draw(st.floats(0, 7)))]) * 10.0 ** draw(st.floats(0, 6))
    return rings


def to_world(rings, origin, jac):
    a, b, c, d = jac
    return [np.c_[origin[0] + a * r[:, 0] + b * r[:, 1], origin[1] + c * r[:, 0] + d * r[:, 1]] for r in rings]


def grid(shape, origin, jac):
    a, b, c, d = jac
    return fenwok.PixelGrid(shape, origin=origin, jacobian=((a, b), (c, d)))


def exact_affine(rings, origin, jac, i, j):
    """The reference for pixel (i, j) of an affine grid, whose centre is exactly origin + J (j, i)."""
    a, b, c, d = (Fraction(t) for t in jac)
    u = Fraction(origin[0]) + a * j + b * i
    v = Fraction(origin[1]) + c * j + d * i
    return ref.frac(rings, u, v, *jac)


def distorted(g, seed):
    """The grid's pixels, each with a Jacobian and a centre of its own (near the grid's)."""
    rng = np.random.default_rng(seed)
    jac = [j * (1 + rng.uniform(-0.2, 0.2, g.shape)) for j in (g.dudx, g.dudy, g.dvdx, g.dvdy)]
    u = g.u + rng.uniform(-0.3, 0.3, g.shape) * abs(g.dudx[0, 0])
    v = g.v + rng.uniform(-0.3, 0.3, g.shape) * abs(g.dvdy[0, 0])
    return u, v, jac


def even_odd_shapely(rings):
    """The even-odd region with shapely alone: the rings noded, the faces polygonized, the odd ones kept."""
    lines = [np.vstack([r, r[:1]]) for r in rings if len(np.unique(r, axis=0)) >= 2]
    if not lines:
        return shapely.Polygon()
    faces = shapely.polygonize(list(shapely.node(shapely.MultiLineString(lines)).geoms)).geoms
    return shapely.union_all([f for f in faces if ref.parity(rings, *f.point_on_surface().coords[0])])


def parallelogram(u, v, a, b, c, d):
    return shapely.Polygon([(u + a * sx + b * sy, v + c * sx + d * sy) for sx, sy in ((-0.5, -0.5), (0.5, -0.5), (0.5, 0.5), (-0.5, 0.5))])


# ---------------------------------------------------------------------------
# Accuracy

def affine_cases(singular=True):
    return st.tuples(st.integers(1, 4), st.integers(1, 4), st.tuples(st.floats(-5, 5), st.floats(-5, 5)), jacobians(singular))


@given(affine_cases(), st.data())
def test_both_paths_against_the_exact_reference(case, data):
    # Convex, star-shaped, self-crossing, holed and crossing rings, some
    # with a vertex up to 1e6 pixels away, on rotated, sheared, mirrored and
    # nearly singular pixels: within 1e-12 of the exact fraction.
    ny, nx, origin, jac = case
    rings = to_world(data.draw(rings_near(ny, nx)), origin, jac)
    g = grid((ny, nx), origin, jac)
    affine = g.region(rings)
    u, v, pj = distorted(g, data.draw(st.integers(0, 99)))
    per_pixel = fenwok.polygon_frac(u, v, rings, *pj)
    i, j = data.draw(st.integers(0, ny - 1)), data.draw(st.integers(0, nx - 1))
    assert affine[i, j] == pytest.approx(float(exact_affine(rings, origin, jac, i, j)), abs=1e-12)
    want = float(ref.frac(rings, u[i, j], v[i, j], *(p[i, j] for p in pj)))
    assert per_pixel[i, j] == pytest.approx(want, abs=1e-12)


@given(affine_cases(singular=False), st.data())
def test_both_paths_against_shapely(case, data):
    # The even-odd region built by shapely alone (noding, polygonizing, the
    # parity of each face); vertices near the grid, where shapely's own
    # rounding is a few ulps of the coordinates (of the square of the
    # coordinates for an area, so nearly singular pixels, whose area is
    # small, are left to the exact reference).
    ny, nx, origin, jac = case
    rings = to_world(data.draw(rings_near(ny, nx, far=False)), origin, jac)
    # Where noding fails or loses a sliver (nearly collinear crossings),
    # shapely is no oracle: its region must have the exact area.
    try:
        region = even_odd_shapely(rings)
    except shapely.errors.GEOSException:
        assume(False)
    exact = ref.even_odd_area([[(Fraction(x), Fraction(y)) for x, y in r] for r in rings], -1e4, -1e4, 1e4, 1e4)
    assume(abs(region.area - float(exact)) <= 1e-12 * (1 + float(exact)))
    g = grid((ny, nx), origin, jac)
    u, v, pj = distorted(g, data.draw(st.integers(0, 99)))
    got = {"affine": g.region(rings), "per pixel": fenwok.polygon_frac(u, v, rings, *pj)}
    for i in range(ny):
        for j in range(nx):
            for name, centre, J in [("affine", (g.u[i, j], g.v[i, j]), jac), ("per pixel", (u[i, j], v[i, j]), [p[i, j] for p in pj])]:
                pixel = parallelogram(*centre, *J)
                want = pixel.intersection(region).area / pixel.area
                assert got[name][i, j] == pytest.approx(want, abs=1e-12), (name, i, j)


def assert_both_paths_exact(rings, origin, jac, shape, tol):
    """Both paths on the affine grid of shape at origin with Jacobian jac, every pixel within tol
    of the exact rational reference; rings are given in the grid's pixel frame."""
    world = to_world(rings, origin, jac)
    g = grid(shape, origin, jac)
    got = {"affine": g.region(world), "per pixel": fenwok.polygon_frac(g.u, g.v, world, *g._jac())}
    for i, j in np.ndindex(*shape):
        want = float(exact_affine(world, origin, jac, i, j))
        for name, fractions in got.items():
            assert fractions[i, j] == pytest.approx(want, abs=tol), (name, i, j)


# Vertices on pixel corners and sides, edges along pixel sides and through
# pixel centres: an exact grid (dyadic Jacobian) and vertices on its
# half-integers, where every degenerate case of the kernels' boundaries meets.
@given(
    st.sampled_from([(1.0, 0.0, 0.0, 1.0), (0.5, 0.25, -0.25, 0.5), (1.0, 0.5, 0.0, -1.0), (0.0, 1.0, 1.0, 0.0)]),
    st.lists(st.lists(st.tuples(st.integers(-2, 8), st.integers(-2, 8)), min_size=3, max_size=6), min_size=1, max_size=3),
)
def test_vertices_on_corners_and_edges_along_sides(jac, half_integers):
    rings = [np.array(r, dtype=float) / 2 - 0.5 for r in half_integers]  # corners at half-integers
    assert_both_paths_exact(rings, (0.25, -0.5), jac, (3, 3), 1e-14)


@pytest.mark.parametrize("rise", [0.0, 2.0**-52, 4.5e-17, 1.5e-16, 3e-16, 1e-12])
@pytest.mark.parametrize("jac", [(1.0, 0.0, 0.0, 1.0), (-0.8391087906233176, 0.5051751385726492, 1.658010711212797, 0.25566595964304206)])
def test_a_nearly_flat_edge_across_a_row(rise, jac):
    # An edge rising by a rounding's worth across the grid (clipped at its
    # right side) runs many cells a row: its positions are too coarse to say
    # which cells it enters, yet every cell it crosses is half covered.
    rings = [np.array([[0.0, 0.0], [2.0, 2.0], [4.066709770863371, rise]]), np.array([[-0.5, 0.0], [6.5, rise], [6.5, 0.5], [-0.5, 0.5]]) + [0, 1]]
    assert_both_paths_exact(rings, (0.0, 0.0), jac, (2, 4), 1e-12)


@pytest.mark.parametrize("check", [1, 2])
@given(affine_cases(), st.data())
def test_every_route_of_the_per_pixel_path_agrees(check, case, data):
    # check=1 computes every pixel in its own frame (no cell shortcut),
    # check=2 also from all the rings clipped to it (the last resort).
    ny, nx, origin, jac = case
    rings = to_world(data.draw(rings_near(ny, nx)), origin, jac)
    g = grid((ny, nx), origin, jac)
    x, y, start = fenwok._region.rings("test", "region", rings)
    u, v, pj = distorted(g, data.draw(st.integers(0, 99)))
    plain = fenwok.polygon_frac(u, v, rings, *pj)
    routed = _core.polygon_frac(x, y, start, u, v, *pj, None, 1, False, check)
    np.testing.assert_allclose(routed, plain, rtol=0, atol=1e-12)


@st.composite
def vertex_beside_left_side(draw):
    """A triangle with a vertex on a pixel's left side or a rounding's worth off it, and that pixel,
    sheared or not, its bottom side level or a rounding's worth off level."""
    tiny = st.sampled_from([0.0, 2.0**-63, -(2.0**-63), 2.0**-58, -(2.0**-60)])
    a, b, c, d = 1.0, draw(st.sampled_from([0.0, 0.5, -0.25])), draw(tiny), 1.25
    u, v = 0.5, draw(tiny)
    t = draw(st.one_of(st.sampled_from([0.25, 0.5, 0.75]), st.floats(0.1, 0.9)))
    vx = u - 0.5 * a + (t - 0.5) * b + draw(st.sampled_from([0.0, 2.0**-55, -(2.0**-55), 2.0**-60, -(2.0**-60)]))
    vy = v - 0.5 * c + (t - 0.5) * d
    # Often one edge level, through the centre's height when t = 0.5.
    th1 = draw(st.one_of(st.just(0.0), st.floats(-math.pi, math.pi)))
    th2 = draw(st.floats(-math.pi, math.pi))
    ring = [(vx, vy), (vx + 3 * math.cos(th1), vy + 3 * math.sin(th1)), (vx + 3 * math.cos(th2), vy + 3 * math.sin(th2))]
    return ring[:: draw(st.sampled_from([1, -1]))], (u, v, a, b, c, d)


# The polygon fuzzer's find (fuzz/corpus/polygon/vertex-beside-left-side):
# the vertex (0, 0) 2e-20 of a pixel left of the pixel's left side; its
# level edge enters the pixel at the centre's height, its other edge heads
# away.
@example(([(2.0, 0.0), (1.25, 1.0), (-1.0, 2.0), (1.0, 3.0), (0.0, 0.0)], (0.5, -(2.0**-63), 1.0, 0.5, -(2.0**-63), 1.25)))
@given(vertex_beside_left_side())
def test_a_vertex_within_rounding_of_the_left_side(case):
    # The parity left of the pixel flips where edges cross its left side:
    # an edge from a vertex just beyond that side must enter on the side
    # exactly, or not at all when it heads away, on every route.
    ring, pixel = case
    want = float(ref.frac([ring], *pixel))
    x, y, start = fenwok._region.rings("test", "region", [np.array(ring)])
    for check in (0, 1, 2):
        got = _core.polygon_frac(x, y, start, *(np.array([p]) for p in pixel), None, 1, False, check)
        assert got[0] == pytest.approx(want, abs=1e-12), check


@pytest.mark.parametrize("side", ["below", "above", "left", "right"])
def test_pixels_beyond_the_sampled_ones_see_edges_beyond_the_index(side):
    # The per-pixel index covers the box of a sample of the pixels, a little
    # widened; pixels outside it, in its border cells, still meet the edges
    # beyond it: here a nearly level edge at heights around the border (one
    # of them just past it), in a polygon that reaches far beyond, so that
    # the cells near the edge have no other.
    n = 8000
    k = np.arange(n)
    sampled = k % (n // 255 + 1) == 0
    rng = np.random.default_rng(5)
    u = np.where(sampled, rng.uniform(0, 100, n), 50.0)
    v = np.where(sampled, rng.uniform(0, 100, n), np.linspace(-40.0, 0.0, n))
    s = np.where(sampled, 1.0, 1.4)
    zero = np.zeros(n)
    if side == "above":
        v = np.where(sampled, v, 100.0 - v)
    if side in ("left", "right"):
        u, v = v, u
        if side == "right":
            u = np.where(sampled, u, 100.0 - u)
    partly = 0
    for h in np.arange(-31.0, -25.0, 0.1):
        ring = np.array([[-1000.0, h - 0.01], [1000.0, h + 0.01], [1000.0, 1000.0], [-1000.0, 1000.0]])
        if side == "above":
            ring[:, 1] = 100.0 - ring[:, 1]
        if side in ("left", "right"):
            ring = ring[:, ::-1].copy()
            if side == "right":
                ring[:, 0] = 100.0 - ring[:, 0]
        x, y, start = fenwok._region.rings("test", "region", [ring])
        plain = fenwok.polygon_frac(u, v, [ring], s, zero, zero, s)
        each = _core.polygon_frac(x, y, start, u, v, s, zero, zero, s, None, 1, False, 1)
        partly += ((plain > 0) & (plain < 1)).sum()
        np.testing.assert_allclose(plain, each, rtol=0, atol=1e-12, err_msg=f"edge at {h}")
    assert partly > 1000


@given(affine_cases(singular=False), st.data())
def test_both_paths_agree_on_an_affine_grid(case, data):
    # (On a nearly singular grid they would differ by more: the per-pixel
    # path gets PixelGrid's centres, rounded, and a rounding of the centre
    # is 1/|det| times larger in the pixel's frame.)
    ny, nx, origin, jac = case
    rings = to_world(data.draw(rings_near(ny, nx)), origin, jac)
    g = grid((ny, nx), origin, jac)
    np.testing.assert_allclose(g.region(rings), fenwok.polygon_frac(g.u, g.v, rings, *g._jac()), rtol=0, atol=1e-12)


extreme = st.one_of(st.floats(allow_nan=False, allow_infinity=False), st.floats(-1e6, 1e6), st.sampled_from([0.0, 1e300, -1e300, 1e-300]))


@given(
    st.lists(st.lists(st.tuples(extreme, extreme), min_size=0, max_size=6), min_size=0, max_size=3),
    st.lists(st.floats(allow_nan=True, allow_infinity=True), min_size=6, max_size=6),
    st.tuples(st.integers(1, 3), st.integers(1, 3)),
)
def test_any_input_gives_fractions_in_range(rings, pixel, shape):
    # Finite vertices of any magnitude and pixels with any values: never NaN,
    # always in [0, 1] (exactness is only claimed for magnitudes up to 2^500).
    rings = [np.array(r, dtype=float).reshape(-1, 2) for r in rings]
    per_pixel = fenwok.polygon_frac(*pixel[:2], rings, *pixel[2:])
    assert 0.0 <= per_pixel <= 1.0
    x, y, start = fenwok._region.rings("test", "region", rings)
    affine = _core.polygon_frac_grid(x, y, start, *pixel, *shape, None, 1)
    assert ((affine >= 0.0) & (affine <= 1.0)).all()


@pytest.mark.parametrize("seed", range(6))
def test_sum_over_a_covering_grid_is_the_area(seed):
    # An affine grid that holds the whole region: the fractions times |det|
    # add up to the region's exact area (even-odd, crossing rings included).
    rng = np.random.default_rng(seed)
    jac = jacobian(rng.uniform(0, 6), rng.uniform(0.5, 2), rng.uniform(0.3, 1), rng.uniform(-1, 1), seed % 2 == 1)
    rings = [rng.uniform(5, 35, (rng.integers(3, 12), 2)) for _ in range(rng.integers(1, 4))]
    world = to_world(rings, (1.0, -2.0), jac)
    g = grid((40, 40), (1.0, -2.0), jac)
    exact = ref.even_odd_area([[(Fraction(x), Fraction(y)) for x, y in r] for r in world], -1e4, -1e4, 1e4, 1e4)
    assert (g.region(world) * abs(jac[0] * jac[3] - jac[1] * jac[2])).sum() == pytest.approx(float(exact), rel=1e-12)


# ---------------------------------------------------------------------------
# Agreement with the other functions

def test_pixels_far_from_every_edge_equal_the_mask_at_their_centres():
    rng = np.random.default_rng(3)
    jac = (0.8, 0.35, -0.3, 1.1)
    g = grid((60, 70), (-10.0, 5.0), jac)
    t = np.sort(rng.uniform(0, 2 * np.pi, 40))
    ring = np.c_[35 + 28 * rng.uniform(0.3, 1, 40) * np.cos(t), 30 + 26 * rng.uniform(0.3, 1, 40) * np.sin(t)]
    hole = np.c_[35 + 6 * np.cos(t), 30 + 6 * np.sin(t)]
    world = to_world([ring, hole], (-10.0, 5.0), jac)
    frac = g.region(world)
    per_pixel = fenwok.polygon_frac(g.u, g.v, world, *g._jac())
    mask = fenwok.poly_grid_contains(ring[:, 0], ring[:, 1], np.arange(70.0), np.arange(60.0)) ^ fenwok.poly_grid_contains(
        hole[:, 0], hole[:, 1], np.arange(70.0), np.arange(60.0)
    )
    # In the pixel frame the footprint of a pixel is the unit square: a centre
    # farther than sqrt(2)/2 from every edge has its pixel on one side.
    boundary = shapely.MultiLineString([np.vstack([r, r[:1]]) for r in (ring, hole)])
    far = shapely.distance(boundary, shapely.points(g.x.ravel(), g.y.ravel())).reshape(60, 70) > math.sqrt(0.5)
    assert far.sum() > 3000 and mask[far].any() and not mask[far].all()
    assert (frac[far] == mask[far]).all() and (per_pixel[far] == mask[far]).all()


@pytest.mark.parametrize("jac", [(1.0, 0.0, 0.0, 1.0), (0.8, 0.35, -0.3, 1.1), (0.7, -0.4, 0.2, -0.9)])
def test_a_half_plane_equals_pixel_frac(jac):
    # A quadrilateral reaching 2^20 beyond the grid on one side of a straight
    # edge through it: inside the grid it is that edge's half-plane. Dyadic
    # vertices put the edge exactly through p0 along d.
    g = grid((30, 40), (-20.0, -15.0), jac)
    p0, d = np.array([0.3125, -0.1875]), np.array([1.0, 0.5])
    n = np.array([-d[1], d[0]])  # the region's side
    far = 2.0**20
    quad = np.array([p0 - far * d, p0 + far * d, p0 + far * d + far * n, p0 - far * d + far * n])
    # pixel_frac covers nu*(U - u0) - nv*(V - v0) > 0: (nu, -nv) = n.
    want = fenwok.pixel_frac(*p0, n[0], -n[1], g.u, g.v, g.x, g.y, *g._jac())
    np.testing.assert_allclose(g.region([quad]), want, rtol=0, atol=1e-14)
    np.testing.assert_allclose(fenwok.polygon_frac(g.u, g.v, [quad], *g._jac()), want, rtol=0, atol=1e-14)


@pytest.mark.parametrize("axis", ["columns", "rows"])
def test_rounding_bound_holds_at_the_widest_grid(axis):
    # The bound (src/kernels/polygon/affine.cpp: (24k + 4L)u, here k = 1 and L <= 2, so 32u)
    # does not grow with the grid: at column or row 2^20 - 40 a pixel
    # crossed by one steep edge is within 20u of exact, as it is at column 0
    # (rounding in plain doubles would cost some 2^20 u there).
    n = 1 << 20
    shape = (1, n) if axis == "columns" else (n, 1)
    jac = (0.75, 0.3, -0.2, 0.9)
    origin = (0.125, -0.375)
    k = n - 40
    for at in (0.0, float(k)):
        ring = np.array([[at + 0.3, -3.0], [at + 0.7, 4.0], [at + 9.0, 4.0], [at + 9.0, -3.0]])
        if axis == "rows":
            ring = ring[:, ::-1]
        world = to_world([ring], origin, jac)
        frac = grid(shape, origin, jac).region(world).ravel()
        c = int(at)
        for q in (c, c + 1):
            i, j = (0, q) if axis == "columns" else (q, 0)
            want = exact_affine(world, origin, jac, i, j)
            assert abs(Fraction(frac[q]) - want) <= 20 * U


# ---------------------------------------------------------------------------
# Pixel rules

def test_pixel_rules():
    square = [np.array([[0.0, 0.0], [2.0, 0.0], [2.0, 2.0], [0.0, 2.0]])]
    nan, inf = math.nan, math.inf
    cases = [
        # centre and Jacobian, expected
        ((1.0, 1.0, 1.0, 0.0, 0.0, 1.0), 1.0),
        ((nan, 1.0, 1.0, 0.0, 0.0, 1.0), 0.0),
        ((1.0, 1.0, inf, 0.0, 0.0, 1.0), 0.0),
        ((1.0, 1.0, 1.0, nan, 0.0, 1.0), 0.0),
        # zero area: the centre's value under the exact crossing rule
        ((1.0, 1.0, 0.0, 0.0, 0.0, 0.0), 1.0),
        ((0.0, 1.0, 1.0, 1.0, 1.0, 1.0), 0.0),  # on the left side: outside
        ((2.0, 1.0, 1.0, 2.0, 0.5, 1.0), 1.0),  # on the right side: inside
        ((1.0, 0.0, 1.0, 0.0, 0.0, 0.0), 0.0),  # on the bottom side: outside
        ((1.0, 2.0, 0.0, 0.0, 3.0, 0.0), 1.0),  # on the top side: inside
        ((3.0, 1.0, 0.0, 0.0, 0.0, 0.0), 0.0),
    ]
    for pixel, want in cases:
        assert fenwok.polygon_frac(*pixel[:2], square, *pixel[2:]) == want, pixel
    # An affine grid of zero area: every centre by the same rule.
    g = grid((3, 4), (-0.5, 0.0), (0.5, 0.5, 0.5, 0.5))
    want = [[float(ref.parity(square, u, v)) for u, v in zip(ru, rv)] for ru, rv in zip(g.u, g.v)]
    assert g.region(square).tolist() == want
    assert grid((2, 2), (1.0, 1.0), (1.0, 0.0, 0.0, nan)).region(square).tolist() == [[0.0, 0.0], [0.0, 0.0]]


# ---------------------------------------------------------------------------
# Region forms

try_geometry = shapely.Polygon([(0, 0), (6, 0), (6, 5), (0, 5)], [[(1, 1), (1, 3), (4, 3), (4, 1)]])
HOLED = [np.array(try_geometry.exterior.coords), np.array(try_geometry.interiors[0].coords)]


def test_region_forms_give_the_same_fractions():
    g = grid((6, 8), (-0.6, -0.3), (0.9, 0.2, -0.1, 1.05))
    want = g.region(HOLED)
    outer, inner = (r[:-1] for r in HOLED)
    forms = {
        "shapely Polygon": try_geometry,
        "MultiPolygon with a far part": shapely.MultiPolygon([try_geometry, shapely.box(100, 100, 101, 101)]),
        "GeometryCollection": shapely.GeometryCollection([try_geometry]),
        "list of shapely polygons": [try_geometry, shapely.Polygon()],
        "rings without closing vertices": [outer, inner],
        "hole in the other orientation": [outer, inner[::-1]],
        "rings as lists": [outer.tolist(), inner.tolist()],
        "integer rings": [outer.astype(np.int64), inner.astype(np.int64)],
        "(R, N, 2) array": np.array([outer, inner[[0, 1, 2, 3]]]),
        "rings that add nothing": [outer, inner, [[3.0, 3.0], [5.0, 1.0]], [[2.0, 2.0]], np.empty((0, 2)), [[1.0, 1.0]] * 4],
    }
    for name, region in forms.items():
        assert (bits(g.region(region)) == bits(want)).all(), name
    # One ring: an (x, y) pair or a single (N, 2) array.
    one = g.region([outer])
    assert (bits(g.region((outer[:, 0], outer[:, 1]))) == bits(one)).all()
    assert (bits(g.region(outer)) == bits(one)).all()
    assert (g.region([]) == 0).all() and (g.region(shapely.Polygon()) == 0).all()


BAD = [
    ("non-finite vertex", [[[0, 0], [1, math.nan], [1, 1]]], ValueError, "region has a non-finite vertex (ring 0, vertex 1)"),
    ("infinite vertex in ring 1", [[[0, 0], [1, 0], [1, 1]], [[0, 0], [math.inf, 0], [1, 1]]], ValueError, "(ring 1, vertex 1)"),
    ("x and y of different lengths", ([0.0, 1.0, 2.0], [0.0, 1.0]), ValueError, "the x and y of region must have the same length"),
    ("ragged ring", [[[0, 0], [1, 0, 5], [1, 1]]], ValueError, "region[0] must be an array of real numbers"),
    ("ring of three columns", [np.zeros((4, 3))], ValueError, "region[0] must be a ring of shape (N, 2)"),
    ("non-numeric ring", [[["a", "b"], ["c", "d"], ["e", "f"]]], TypeError, "region[0] must hold real numbers"),
    ("complex ring", [np.zeros((3, 2), dtype=complex)], TypeError, "region[0] must hold real numbers"),
    ("string", "square", TypeError, "region must be rings"),
    ("a number", 3.0, TypeError, "region must be rings"),
    ("line string", shapely.LineString([(0, 0), (1, 1)]), TypeError, "region must be polygonal"),
    ("points in a collection", shapely.GeometryCollection([shapely.Point(0, 0)]), TypeError, "region must be polygonal"),
    ("a line in a list", [try_geometry, shapely.LineString([(0, 0), (1, 1)])], TypeError, "region[1] must be polygonal"),
]


@pytest.mark.parametrize("region, error, text", [c[1:] for c in BAD], ids=[c[0] for c in BAD])
def test_bad_regions_raise_and_leave_out_untouched(region, error, text):
    g = grid((3, 4), (0.0, 0.0), (1.0, 0.0, 0.0, 1.0))
    out = np.full((3, 4), 7.0)
    with pytest.raises(error, match="PixelGrid.region\\(\\): " + "") as info:
        g.region(region, out=out)
    assert text in str(info.value)
    with pytest.raises(error) as info:
        fenwok.polygon_frac(g.u, g.v, region, *g._jac(), out=out)
    assert str(info.value).startswith("polygon_frac(): ") and text in str(info.value)
    assert (out == 7.0).all()


def test_bad_pixels_and_out_raise_and_leave_out_untouched():
    g = grid((3, 4), (0.0, 0.0), (1.0, 0.0, 0.0, 1.0))
    out = np.full((3, 4), 7.0)
    with pytest.raises(ValueError, match="out must have the result's shape"):
        g.region(HOLED, out=np.empty((4, 3)))
    with pytest.raises(TypeError, match="out must have dtype float64"):
        g.region(HOLED, out=np.empty((3, 4), dtype=np.float32))
    with pytest.raises(ValueError, match="polygon_frac\\(\\): dudx of shape \\(2,\\) does not broadcast"):
        fenwok.polygon_frac(g.u, g.v, HOLED, np.ones(2), 0.0, 0.0, 1.0, out=out)
    with pytest.raises(TypeError, match="polygon_frac\\(\\): v must hold real numbers"):
        fenwok.polygon_frac(g.u, np.full((3, 4), "a"), HOLED, 1.0, 0.0, 0.0, 1.0, out=out)
    assert (out == 7.0).all()


@pytest.mark.parametrize("shape", [(5, 7), (401, 401), (731, 733)])
def test_out_is_filled_in_place_and_may_be_an_input(shape):
    # (401, 401): more pixels than the per-pixel path writes with streaming
    # stores; there also out starting off a 16-byte boundary, and every
    # pixel computed in its own frame against the look-up's decisions.
    # (731, 733): the affine path's streaming stores too (2**19 pixels and
    # more), rows of an odd width, out aligned and one element off.
    g = grid(shape, (0.3, 0.2), (0.9, 0.1, 0.2, 1.1))
    world = HOLED if shape == (5, 7) else [r * 80 for r in HOLED]
    want = g.region(world)
    out = np.empty(shape)
    assert g.region(world, out=out) is out and (bits(out) == bits(want)).all()
    if shape == (731, 733):
        for offset in (0, 1):
            shifted = np.empty(want.size + 1)[offset : offset + want.size].reshape(shape)
            assert (bits(g.region(world, out=shifted)) == bits(want)).all()
    per_pixel = fenwok.polygon_frac(g.u, g.v, world, *g._jac())
    np.testing.assert_allclose(want, per_pixel, rtol=0, atol=1e-12)
    u = g.u.copy()
    assert fenwok.polygon_frac(u, g.v, world, *g._jac(), out=u) is u and (bits(u) == bits(per_pixel)).all()
    for offset in (0, 1):
        shifted = np.empty(g.u.size + 1)[offset : offset + g.u.size].reshape(shape)
        fenwok.polygon_frac(g.u, g.v, world, *g._jac(), out=shifted)
        assert (bits(shifted) == bits(per_pixel)).all()
    if shape == (401, 401):
        x, y, start = fenwok._region.rings("test", "region", world)
        each = _core.polygon_frac(x, y, start, g.u, g.v, *g._jac(), None, 1, False, 1)
        assert ((per_pixel > 0) & (per_pixel < 1)).sum() > 1000
        np.testing.assert_allclose(per_pixel, each, rtol=0, atol=1e-12)


# ---------------------------------------------------------------------------
# Workers and bands

CORES = os.process_cpu_count() or 1


def test_a_row_that_repeats_the_last_one_but_for_where_a_piece_ends():
    # The fuzzer's find: a vertex 1e304 out, whose edges are flat in every
    # row, and the edge that leaves it ending a third of the way up row 3,
    # alone in its zone, after spanning row 2. On two workers every row is
    # a band of its own; on one, row 3 must not take row 2's state past
    # that zone for its own.
    ring = np.array([[0.5, 0.5], [-2.4687558309571599e304, 3.9375], [3.9375, 2.5], [2.25, 0.5]])
    g = grid((6, 8), (-0.5, -0.375), (1.0, 0.0, 0.0, 1.0))
    one = g.region([ring], workers=1)
    assert (bits(g.region([ring], workers=2)) == bits(one)).all()
    assert one[3].tolist()[5:] == [0.0, 0.0, 0.0]  # right of every edge: outside


@pytest.mark.parametrize("shape", [(1, 5), (257, 300), (1031, 97), (1031, 517)])
def test_every_worker_count_gives_the_same_bits(shape):
    # (1031, 517): every band written with streaming stores.
    rng = np.random.default_rng(shape[0])
    jac = (0.9, 0.3, -0.25, 1.05)
    t = np.sort(rng.uniform(0, 2 * np.pi, 300))
    c = np.array(shape[::-1]) / 2
    ring = c + np.c_[np.cos(t), np.sin(t)] * rng.uniform(0.2, 0.6, (300, 1)) * max(shape)
    cross = c + rng.uniform(-0.5, 0.5, (20, 2)) * max(shape)
    world = to_world([ring, cross], (2.0, -1.0), jac)
    g = grid(shape, (2.0, -1.0), jac)
    u, v, pj = distorted(g, 0)
    one = g.region(world, workers=1), fenwok.polygon_frac(u, v, world, *pj, workers=1)
    for w in sorted({2, 3, CORES}):
        assert (bits(g.region(world, workers=w)) == bits(one[0])).all(), w
        assert (bits(fenwok.polygon_frac(u, v, world, *pj, workers=w)) == bits(one[1])).all(), w


# ---------------------------------------------------------------------------
# Memory

UNDER_ASAN = "asan" in os.environ.get("LD_PRELOAD", "")


@pytest.mark.skipif(UNDER_ASAN, reason="the sanitizer's shadow memory needs more address space than the limit leaves")
@pytest.mark.parametrize("form", ["grid", "per pixel"])
def test_out_of_memory_while_preparing_writes_nothing(form):
    code = textwrap.dedent(
        f"""
        import sys
        sys.path[:0] = sys.argv[1:]
        import resource
        import numpy as np
        import fenwok
        t = np.linspace(0, 2 * np.pi, 3_000_000, endpoint=False)
        x, y, start = fenwok._region.rings("test", "region", (np.cos(t) * 1.5, np.sin(t) * 1.5))
        g = fenwok.PixelGrid((4, 4), origin=(-1.5, -1.5))
        out = np.full((4, 4), 7.0)
        vm = int(open("/proc/self/statm").read().split()[0]) * resource.getpagesize()
        resource.setrlimit(resource.RLIMIT_AS, (vm + (64 << 20), resource.RLIM_INFINITY))
        try:
            if {form!r} == "grid":
                fenwok._core.polygon_frac_grid(x, y, start, -1.5, -1.5, 1.0, 0.0, 0.0, 1.0, 4, 4, out, 1)
            else:
                fenwok._core.polygon_frac(x, y, start, g.u, g.v, g.dudx, g.dudy, g.dvdx, g.dvdy, out, 1, False, 0)
        except MemoryError:
            print("MemoryError")
        resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
        print((out == 7.0).all())
        """
    )
    paths = [os.path.dirname(os.path.dirname(fenwok.__file__)), os.path.dirname(__file__)]
    done = subprocess.run([sys.executable, "-c", code, *paths], capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["MemoryError", "True"]


def test_huge_grids_are_refused():
    with pytest.raises(ValueError, match="polygon_frac\\(\\): the arguments broadcast to shape"):
        fenwok.polygon_frac(np.zeros((1 << 20, 1)), np.zeros((1, 1 << 20)), HOLED, 1.0, 0.0, 0.0, 1.0)
