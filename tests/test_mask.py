"""The polygon mask (poly_grid_contains, the raw module): edge cases, byte-exact transcription, parity against matplotlib and shapely, failures."""

import math
import os
import subprocess
import sys
import textwrap

import matplotlib.path
import numpy as np
import pytest
import shapely
from hypothesis import given, strategies as st

import _fenwok
import raw
import reference

pytestmark = pytest.mark.kernel

NAN = math.nan
GRID5 = [-0.5, 0.0, 0.5, 1.0, 1.5]
SQUARE = ([0, 1, 1, 0], [0, 0, 1, 1])
Z5 = [0] * 5

CASES = {
    "no vertices": (([], []), [0, 1], [0, 1], [[0, 0], [0, 0]]),
    "one vertex": (([0.5], [0.5]), [0, 1], [0.5], [[0, 0]]),
    "all at one height": (([0, 1, 2], [1, 1, 1]), [0.5, 1.5], [1, 0.5], [[0, 0], [0, 0]]),
    "unit square": (SQUARE, GRID5, GRID5, [Z5, Z5, [0, 0, 1, 1, 0], [0, 0, 1, 1, 0], Z5]),
    "unit square, closing vertex repeated": (([0, 1, 1, 0, 0], [0, 0, 1, 1, 0]), GRID5, GRID5, [Z5, Z5, [0, 0, 1, 1, 0], [0, 0, 1, 1, 0], Z5]),
    "concave": (([0, 3, 3, 2, 2, 1, 1, 0], [0, 0, 3, 3, 1, 1, 3, 3]), [0.5, 1.5, 2.5], [0.5, 2], [[1, 1, 1], [1, 0, 1]]),
    # the apex lies on row 1 and gives two crossings at x = 1, which cancel
    "triangle": (([0, 2, 1], [0, 0, 1]), [0, 0.5, 1, 1.5, 2], [0, 0.5, 1], [Z5, [0, 0, 1, 1, 0], Z5]),
    # two crossings in one gap of the grid are both passed by the next point
    "narrow strip": (([0.2, 0.3, 0.3, 0.2], [0, 0, 1, 1]), [0, 1, 2], [0.5], [[0, 0, 0]]),
    "two vertices": (([0, 1], [0, 1]), [0, 0.25, 0.5, 0.75, 1, 1.25], [0.5], [[0] * 6]),
    "NaN row": (SQUARE, [0.5], [NAN, 0.5], [[0], [1]]),
    "NaN column repeats its left neighbour": (SQUARE, [0.5, NAN, 1.5, NAN], [0.5], [[1, 1, 0, 0]]),
    # a NaN crossing is never passed: once the walk reaches it, the state stays
    # (the NaN crossing goes to the front of the list, the crossing at 0 before it)
    "NaN vertex x": (([0, NAN, 1, 0], [0, 0, 1, 1]), [-0.5, 0.25, 0.75, 1.5], [0.5], [[0, 1, 1, 1]]),
    # a NaN first vertex y turns no row into a zero row
    "NaN first vertex y": (([0, 1, 1, 0], [NAN, 0, 1, 1]), [1.5], [0.5, 2.0], [[1], [0]]),
    # the first point passes both crossings of the row
    "descending grid_x": (SQUARE, [1.5, 0.5, -0.5], [0.5], [[0, 0, 0]]),
}


@pytest.mark.parametrize("name", CASES)
def test_edge_cases(name):
    (px, py), gx, gy, expected = CASES[name]
    got = raw.poly_grid_contains(px, py, gx, gy)
    assert got.tolist() == expected
    assert reference.poly_grid_contains(px, py, gx, gy) == expected


def test_empty_grid_writes_nothing():
    px, py = (raw.Buf(c) for c in SQUARE)
    g = raw.Buf([0.5, 0.5])
    out = raw.Buf(np.full(16, 0xA5), dtype=np.uint8)
    for nx, ny in [(0, 0), (0, 2), (2, 0)]:
        _fenwok.poly_grid_contains(px.addr, py.addr, 4, g.addr, g.addr, out.addr, nx, ny)
    assert (out.store == 0xA5).all()


def comb(teeth, low=2.0, high=3.0):
    """A comb: a bar from y = 0 to `low` with `teeth` teeth of width 1 up to `high`,
    listed so that the crossings of a row through the teeth come in ascending x."""
    pts = [(0.0, 0.0), (2 * teeth - 1.0, 0.0)]
    for k in reversed(range(teeth)):
        pts += [(2 * k + 1.0, high), (2 * k + 0.0, high)]
        if k:
            pts += [(2 * k + 0.0, low), (2 * k - 1.0, low)]
    pts.reverse()
    return [p[0] for p in pts], [p[1] for p in pts]


def test_many_crossings_on_one_row():
    px, py = comb(40)  # 80 crossings on the rows through the teeth: the list grows
    gx = np.arange(-0.75, 80, 0.5)
    gy = [0.5, 2.5, 2.0, 3.0, 3.5]
    got = raw.poly_grid_contains(px, py, gx, gy)
    assert got.tolist() == reference.poly_grid_contains(px, py, list(gx), gy)
    assert got[1].tolist() == [int(0 < x < 79 and (x % 2) < 1) for x in gx]


# ---------------------------------------------------------------------------
# Byte-exact against the transcription

coord = st.one_of(st.integers(-4, 4).map(lambda k: k / 2), st.floats(-3, 3), st.sampled_from([NAN, math.inf, -math.inf, -0.0]))
vertex = st.tuples(coord, coord)


@given(
    st.lists(vertex, max_size=30),
    st.lists(coord, max_size=12),
    st.lists(coord, max_size=8),
    st.booleans(),
)
def test_matches_transcription(vertices, gx, gy, sort_x):
    px = [p[0] for p in vertices]
    py = [p[1] for p in vertices]
    if sort_x:
        gx = sorted(x for x in gx if not math.isnan(x))
    got = raw.poly_grid_contains(px, py, gx, gy)
    assert got.tolist() == reference.poly_grid_contains(px, py, gx, gy)


# ---------------------------------------------------------------------------
# Parity against independent point-in-polygon tests, away from the edges


def random_polygon(rng, kind):
    n = int(rng.integers(3, 60))
    if kind == "convex":
        pts = shapely.MultiPoint(rng.uniform(-4, 4, (n, 2))).convex_hull.exterior.coords[:-1]
        return np.array(pts)
    if kind == "star":  # simple and concave
        a = np.sort(rng.uniform(0, 2 * np.pi, n))
        r = rng.uniform(0.5, 4, n)
        return np.c_[r * np.cos(a), r * np.sin(a)]
    if kind == "self-intersecting":
        return rng.uniform(-4, 4, (n, 2))
    if kind == "spiky":  # a zigzag top over a flat bottom: more than 16 crossings per row
        m = 2 * int(rng.integers(10, 30))
        xs = np.sort(rng.uniform(-4.5, 4.5, m))
        ys = np.where(np.arange(m) % 2 == 0, rng.uniform(2, 4, m), rng.uniform(-2, 0, m))
        return np.r_[[[xs[0], -4.0], [xs[-1], -4.0]], np.c_[xs, ys][::-1]]
    raise ValueError(kind)


@pytest.mark.parametrize("kind", ["convex", "star", "self-intersecting", "spiky"])
@pytest.mark.parametrize("closed", [False, True])
def test_parity_matches_matplotlib_and_shapely(kind, closed):
    rng = np.random.default_rng(abs(hash((kind, closed))) % 2**32)
    for _ in range(10):
        poly = random_polygon(rng, kind)
        if closed:
            poly = np.vstack([poly, poly[:1]])
        gx = np.sort(rng.uniform(-5, 5, 60))
        gy = rng.uniform(-5, 5, 40)
        got = raw.poly_grid_contains(poly[:, 0], poly[:, 1], gx, gy).astype(bool)
        X, Y = np.meshgrid(gx, gy)
        points = np.c_[X.ravel(), Y.ravel()]
        ring = shapely.LinearRing(poly)
        clear = shapely.distance(shapely.points(points), ring) > 1e-9
        path = matplotlib.path.Path(poly, closed=False)
        want = path.contains_points(points)
        assert (got.ravel() == want)[clear].all()
        if kind != "self-intersecting":
            inside = shapely.contains_xy(shapely.Polygon(poly), X.ravel(), Y.ravel())
            assert (got.ravel() == inside)[clear].all()
        if kind == "spiky":
            assert max(len(reference.row_crossings(list(poly[:, 0]), list(poly[:, 1]), y)) for y in gy) > 16


# ---------------------------------------------------------------------------
# Failures: the crossing list cannot be reserved or grown

RUN = textwrap.dedent(
    """
    import sys
    sys.path[:0] = sys.argv[1:]
    import numpy as np
    import _fenwok
    from test_mask import comb
    """
)


def run(code, env=None):
    paths = [os.path.dirname(_fenwok.__file__), os.path.dirname(__file__)]
    result = subprocess.run(
        [sys.executable, "-c", RUN + textwrap.dedent(code), *paths],
        capture_output=True,
        text=True,
        env={**os.environ, **(env or {})},
    )
    assert result.returncode == 0, result.stdout + result.stderr
    return result.stdout


UNDER_ASAN = "asan" in os.environ.get("LD_PRELOAD", "")


@pytest.mark.skipif(UNDER_ASAN, reason="the sanitizer's shadow memory needs more address space than the limit leaves")
def test_failed_growth_leaves_earlier_rows_complete():
    # Rows 0.5 and 1.5 cross the comb's bar twice; row 2.5 crosses every tooth,
    # so its list outgrows what the address-space limit allows.
    out = run(
        """
        import resource
        px, py = (np.array(c) for c in comb(1_000_000))
        gx = np.array([-1.0, 0.5, 5.5, 3e6])
        gy = np.array([0.5, 1.5, 2.5, 0.5])
        mask = np.full((4, 4), 7, dtype=np.uint8)
        vm = int(open("/proc/self/statm").read().split()[0]) * resource.getpagesize()
        resource.setrlimit(resource.RLIMIT_AS, (vm + (8 << 20), resource.RLIM_INFINITY))
        try:
            _fenwok.poly_grid_contains(px.ctypes.data, py.ctypes.data, px.size, gx.ctypes.data,
                                       gy.ctypes.data, mask.ctypes.data, 4, 4)
        except MemoryError:
            print("MemoryError")
        resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
        print(mask.tolist())
        """
    )
    assert out.splitlines() == ["MemoryError", str([[0, 1, 1, 0], [0, 1, 1, 0], [7] * 4, [7] * 4])]


@pytest.fixture(scope="module")
def failing_new(tmp_path_factory):
    if UNDER_ASAN:
        pytest.skip("the sanitizer runtime owns operator new")
    # an operator new that fails the next allocation of a chosen size, once
    source = os.path.join(os.path.dirname(__file__), "..", "tools", "failing_new.cpp")
    shim = str(tmp_path_factory.mktemp("shim") / "failing_new.so")
    subprocess.run(["g++", "-O2", "-shared", "-fPIC", "-o", shim, source], check=True)
    return shim


@pytest.mark.parametrize(
    "size, rows",
    [
        (16 * 8, [[7] * 4] * 4),  # the reservation: nothing written
        (32 * 8, [[0, 1, 1, 0], [0, 1, 1, 0], [7] * 4, [7] * 4]),  # the first growth, in row 2
        (64 * 8, [[0, 1, 1, 0], [0, 1, 1, 0], [7] * 4, [7] * 4]),  # a later growth, same row
    ],
)
def test_allocation_failures(failing_new, size, rows):
    out = run(
        f"""
        import ctypes
        px, py = (np.array(c) for c in comb(20))
        gx = np.array([-1.0, 0.5, 5.5, 100.0])
        gy = np.array([0.5, 1.5, 2.5, 0.5])
        mask = np.full((4, 4), 7, dtype=np.uint8)
        ctypes.CDLL({failing_new!r}).fail_next_new_of_size({size})
        try:
            _fenwok.poly_grid_contains(px.ctypes.data, py.ctypes.data, px.size, gx.ctypes.data,
                                       gy.ctypes.data, mask.ctypes.data, 4, 4)
        except MemoryError:
            print("MemoryError")
        print(mask.tolist())
        """,
        env={"LD_PRELOAD": failing_new},
    )
    assert out.splitlines() == ["MemoryError", str(rows)]
