"""The polygon mask's fast form (edge index, runs filled by memset) against the reference walk.

Byte for byte against tests/reference.py, and, on the FENWOK_TARGET_CONTROL
build, against the module's own scalar walk (_use_target(0)). Polygons are
large enough to use the edge index (64 vertices and more) as well as small,
with vertices on grid rows, repeated and NaN coordinates, more than 16
crossings per row, and grids that are ascending, unsorted or hold a NaN.
"""

import math

import numpy as np
import pytest
from hypothesis import given, settings, strategies as st

import _fenwok
import raw
import reference

pytestmark = pytest.mark.kernel


def scalar_walk(px, py, gx, gy):
    """The module's reference walk, where the build can select it; else None."""
    if not hasattr(_fenwok, "_use_target"):
        return None
    _fenwok._use_target(0)
    try:
        return raw.poly_grid_contains(px, py, gx, gy)
    finally:
        _fenwok._use_target(_fenwok._targets()[0][1])


def check(px, py, gx, gy):
    px, py, gx, gy = (np.array(a, dtype=np.float64) for a in (px, py, gx, gy))
    got = raw.poly_grid_contains(px, py, gx, gy)
    expected = np.array(reference.poly_grid_contains(*(a.tolist() for a in (px, py, gx, gy))),
                        dtype=np.uint8).reshape(got.shape)
    bad = np.argwhere(got != expected)
    assert bad.size == 0, f"rows/columns {bad[:10].tolist()} differ"
    walk = scalar_walk(px, py, gx, gy)
    if walk is not None:
        assert (walk == got).all()


# Coordinates on a coarse lattice put vertices on rows and make crossings
# coincide; the specials reach the NaN and infinity paths.
lattice = st.integers(-6, 6).map(float)
coord = st.one_of(lattice, lattice, st.floats(-6, 6), st.sampled_from([math.nan, -0.0, math.inf]))
polygons = st.integers(0, 160).flatmap(
    lambda n: st.tuples(st.lists(coord, min_size=n, max_size=n), st.lists(coord, min_size=n, max_size=n)))
grid_values = st.one_of(lattice, st.floats(-7, 7), st.floats(-7, 7),
                        st.sampled_from([math.nan, -0.0, 0.0, -math.inf, math.inf]))


@st.composite
def grids(draw):
    gx = draw(st.lists(grid_values, max_size=40))
    kind = draw(st.sampled_from(["sorted", "sorted", "unsorted", "as drawn"]))
    if kind == "sorted":
        gx = sorted(v for v in gx if not math.isnan(v))
    elif kind == "unsorted" and len(gx) > 1:
        gx = sorted(v for v in gx if not math.isnan(v))[::-1]
    gy = draw(st.lists(grid_values, max_size=25))  # rows in any order
    return gx, gy


@settings(max_examples=min(settings.default.max_examples, 300))
@given(polygons, grids())
def test_random_polygons(poly, grid):
    check(*poly, *grid)


def star(n, rng, r0=1.0, r1=5.0):
    t = np.sort(rng.random(n)) * 2 * np.pi
    r = r0 + (r1 - r0) * rng.random(n)
    return r * np.cos(t), r * np.sin(t)


def comb(teeth):
    xs, ys = [0.0, 2 * teeth - 1.0], [0.0, 0.0]
    for k in reversed(range(teeth)):
        xs += [2 * k + 1.0, 2 * k + 0.0]
        ys += [3.0, 3.0]
        if k:
            xs += [2 * k + 0.0, 2 * k - 1.0]
            ys += [2.0, 2.0]
    return xs[::-1], ys[::-1]


def lattice_grid(lo, hi, n):
    return np.linspace(lo, hi, n)


@pytest.mark.parametrize(
    "name, poly, gx, gy",
    [
        # many crossings per row: a comb of 40 teeth (80 per row through the teeth)
        ("comb", comb(40), lattice_grid(-1, 80, 163), lattice_grid(-0.5, 3.5, 17)),
        # a random star of 1000 vertices, rows through vertices at the lattice
        ("star", star(1000, np.random.default_rng(1)), lattice_grid(-6, 6, 97),
         np.concatenate([lattice_grid(-6, 6, 49), [0.0, 5.0, -1.0]])),
        # uneven and repeated columns: the search gallops far from its guess
        ("star uneven columns", star(1000, np.random.default_rng(4)),
         np.sort(np.concatenate([-np.geomspace(1e-3, 6, 50), np.geomspace(1e-3, 6, 50), [0.0] * 5])),
         lattice_grid(-6, 6, 49)),
        # a self-intersecting random outline: up to hundreds of crossings per row
        ("scribble", tuple(np.random.default_rng(2).integers(-20, 21, (2, 500)).astype(float)),
         lattice_grid(-21, 21, 85), lattice_grid(-21, 21, 43)[::-1]),
        # the same with unsorted columns (the byte walk) and a NaN column
        ("scribble unsorted", tuple(np.random.default_rng(2).integers(-20, 21, (2, 500)).astype(float)),
         np.random.default_rng(3).permutation(lattice_grid(-21, 21, 85)), lattice_grid(-21, 21, 43)),
        ("scribble NaN column", tuple(np.random.default_rng(2).integers(-20, 21, (2, 500)).astype(float)),
         np.concatenate([lattice_grid(-21, 0, 40), [math.nan], lattice_grid(0, 21, 40)]),
         lattice_grid(-21, 21, 43)),
    ],
)
def test_large_polygons(name, poly, gx, gy):
    check(*poly, gx, gy)


@pytest.mark.parametrize("where", [0, 1, 137, 999])
def test_nan_vertex(where):
    # a NaN vertex x gives NaN crossings on its edges' rows; a NaN y removes
    # its two edges (and, at vertex 0, stops every zero row)
    for axis in (0, 1):
        px, py = (np.array(a) for a in star(1000, np.random.default_rng(where)))
        (px, py)[axis][where] = math.nan
        check(px, py, lattice_grid(-6, 6, 61), lattice_grid(-6, 6, 31))


def test_long_edges_and_wide_range():
    # edges spanning the whole height (a large index) and a range whose
    # width overflows
    rng = np.random.default_rng(5)
    px = rng.random(300) * 10
    py = np.where(np.arange(300) % 2, 1e308, -1e308)
    check(px, py, lattice_grid(0, 10, 41), np.concatenate([lattice_grid(-1, 1, 21) * 1e308, [0.0]]))
    py = np.where(np.arange(300) % 2, 100.0, -100.0)
    py[::7] = rng.random(py[::7].size)
    check(px, py, lattice_grid(0, 10, 41), lattice_grid(-101, 101, 83))
