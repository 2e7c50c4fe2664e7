"""Composed shapes: their values (constructors, operators, transforms, bounds, areas, membership) and their exact coverage.

Accuracy is checked against an independent 50-digit reference
(tests/exact_shapes.py: vertical slabs in the world frame, against the
engine's horizontal strips in the pixel frame), within 1e-12 of a pixel's
area, on pixels that the boundaries cross, by both paths (an affine grid and
pixels of their own). The engine's own bound is some tens of units of 2^-53
per boundary piece crossing a pixel, so 1e-12 leaves a wide margin for
pixels crossed by several boundaries; the nearly singular pixels, whose
cell is 500 times longer than wide, measure up to 2e-14.
"""

import functools
import math
import operator
import pickle
import sys
import zlib

import mpmath
import numpy as np
import pytest
from hypothesis import given, strategies as st

import fenwok
from exact_shapes import area_fraction
from fenwok import Band, Disk, Ellipse, HalfPlane, PixelGrid, Polygon, RegularPolygon, _core, intersection, shapes, union
from raw import bits
from shape_cases import CASES, JACOBIANS, PUPIL, expr, hexagons, pixels_near_boundaries, shared_hexagons


def grid_through(u, v, jac, ny=2, nx=2):
    a, b, c, d = jac
    return PixelGrid((ny, nx), origin=(u, v), jacobian=((a, b), (c, d)))


def lattice(grid):
    """An affine grid's exact pixel centres, origin + J (j, i), as mpf pairs (grid.u rounds them)."""
    with mpmath.workdps(80):  # exact: doubles times small integers
        u0, v0, a, b, c, d = (mpmath.mpf(g) for g in grid._affine)
        ny, nx = grid.shape
        return [(u0 + a * j + b * i, v0 + c * j + d * i) for i in range(ny) for j in range(nx)]


# ---------------------------------------------------------------------------
# Values


@pytest.mark.parametrize(
    "make, name",
    [
        (lambda: Disk(0, 0, -1), "radius"),
        (lambda: Disk(math.nan, 0, 1), "uc"),
        (lambda: Disk(0, math.inf, 1), "vc"),
        (lambda: Ellipse(0, 0, 1, -2), "b"),
        (lambda: Ellipse(0, 0, 1, 2, math.inf), "angle"),
        (lambda: HalfPlane(0, 0, 0, 0), "normal"),
        (lambda: HalfPlane(0, 0, math.nan, 1), "nu"),
        (lambda: Band(0, 0, 1, 1, -0.1), "width"),
        (lambda: Band(0, 0, math.inf, 1, 0.1), "u2"),
        (lambda: RegularPolygon(0, 0, 1, 2), "n"),
        (lambda: RegularPolygon(0, 0, -1, 6), "radius"),
        (lambda: Polygon([(0.0, 0.0), (1.0, math.nan), (0.0, 1.0)]), "region"),
    ],
)
def test_constructors_reject_bad_parameters_naming_them(make, name):
    with pytest.raises(ValueError, match=name):
        make()


def test_constructors_reject_wrong_types():
    with pytest.raises(TypeError, match="n must be an integer"):
        RegularPolygon(0, 0, 1, 6.0)
    with pytest.raises(TypeError, match="name"):
        Disk(0, 0, 1, name=3)
    with pytest.raises(TypeError, match="uc"):
        Disk("0", 0, 1)


@pytest.mark.parametrize("empty", [Disk(1, 2, 0), Ellipse(0, 0, 0, 3), Band(0, 0, 1, 0, 0), Band(1, 1, 1, 1, 2), RegularPolygon(0, 0, 0, 6)])
def test_zero_sizes_give_the_empty_shape(empty):
    assert empty.area == 0.0
    grid = PixelGrid((8, 8), origin=(-3.5, -3.5))
    assert not grid.coverage(empty | Disk(100, 100, 1)).any()


def test_shapes_are_immutable_values():
    d = Disk(0, 0, 1, name="rim")
    with pytest.raises(AttributeError):
        d.radius = 2
    assert repr(d) == "Disk(0.0, 0.0, 1.0, name='rim')"
    for shape in (d, PUPIL, union(*hexagons(1, 1.0, 0.1))):
        assert repr(pickle.loads(pickle.dumps(shape))) == repr(shape)


def test_operators_and_their_repr_read_as_the_expression():
    a, b, c = Disk(0, 0, 1), Ellipse(1, 0, 2, 1, 0.5), HalfPlane(0, 0, 1, 0, name="h")
    s = (a - b) | ~c & a ^ b
    assert repr(s) == (
        "Disk(0.0, 0.0, 1.0) - Ellipse(1.0, 0.0, 2.0, 1.0, 0.5) | "
        "~HalfPlane(0.0, 0.0, 1.0, 0.0, name='h') & Disk(0.0, 0.0, 1.0) ^ Ellipse(1.0, 0.0, 2.0, 1.0, 0.5)"
    )
    assert repr(a - (b - c)) == "Disk(0.0, 0.0, 1.0) - (Ellipse(1.0, 0.0, 2.0, 1.0, 0.5) - HalfPlane(0.0, 0.0, 1.0, 0.0, name='h'))"
    assert repr(union(a, b, c)) == repr(a | b | c)
    assert ~~a is a


@pytest.mark.parametrize(
    "combine", [lambda s: s | 1.0, lambda s: s & "disk", lambda s: s - None, lambda s: s ^ [1], lambda s: 2 | s]
)
def test_combining_with_a_non_shape_is_a_type_error(combine):
    with pytest.raises(TypeError):
        combine(Disk(0, 0, 1))


def test_union_and_intersection_name_the_operand_that_is_not_a_shape():
    with pytest.raises(TypeError, match=r"shapes\[1\]"):
        union(Disk(0, 0, 1), "disk")
    with pytest.raises(TypeError, match=r"shapes\[0\]"):
        intersection(None)


def test_a_union_of_many_built_in_a_loop_neither_recurses_nor_copies():
    # 20,000 operands by |, deeper than the recursion limit: every walk is iterative.
    shape = Disk(0, 0, 0.1)
    for k in range(20_000):
        shape = shape | Disk(k % 200, k // 200, 0.3)
    assert sys.getrecursionlimit() < 20_000
    assert len(shapes.primitives(shape)) == 20_001
    assert repr(shape).count("Disk(") == 20_001
    grid = PixelGrid((100, 200), origin=(0.0, 0.0))
    assert np.isclose(grid.coverage(shape).sum(), shape.area, rtol=1e-12)


def test_transforms():
    d = Disk(1, 2, 3, name="d")
    assert isinstance(d.rotated(0.5), Disk) and isinstance(d.scaled(2.0), Disk)
    r = d.rotated(math.pi / 2, about=(1.0, 0.0)).scaled(2.0, about=(1.0, 0.0)).shifted(0.5, -1)
    assert r.uc == pytest.approx(-2.5) and r.vc == pytest.approx(-1.0) and r.radius == 6.0 and r.name == "d"
    e = Ellipse(0, 0, 2, 1, 0.1).rotated(0.2)
    assert e.angle == pytest.approx(0.3)
    h = HalfPlane(1, 0, 1, 0).rotated(math.pi / 2)
    assert (h.u0, h.v0, h.nu, h.nv) == pytest.approx((0, 1, 0, 1), abs=1e-15)
    # A composed shape is transformed part by part, and its area with it.
    s = PUPIL.rotated(0.7, about=(3.0, -2.0)).scaled(1.5).shifted(10, 4)
    assert s.area == pytest.approx(PUPIL.area * 2.25, rel=1e-12)
    with pytest.raises(ValueError, match="factor"):
        d.scaled(0.0)


def test_bounds_hold_the_shape():
    assert Disk(1, 2, 3).bounds == pytest.approx((-2, -1, 4, 5))
    e = Ellipse(0, 0, 2, 1, math.pi / 2)
    assert e.bounds == pytest.approx((-1, -2, 1, 2))
    assert HalfPlane(1, 0, 1, 0).bounds == (1, -math.inf, math.inf, math.inf)
    assert (Disk(0, 0, 1) - HalfPlane(0, 0, 1, 1)).bounds == pytest.approx((-1, -1, 1, 1))
    assert (~Disk(0, 0, 1)).bounds == (-math.inf, -math.inf, math.inf, math.inf)
    tri = intersection(HalfPlane(0, 0, 0, 1), HalfPlane(0, 0, 1, 0), HalfPlane(1, 0, -1, -1))
    u0, v0, u1, v1 = tri.bounds
    assert (u0, v0) == (0, 0) and u1 == pytest.approx(1) and v1 == pytest.approx(1)


@pytest.mark.parametrize(
    "shape, area",
    [
        (Disk(0, 0, 2), 4 * math.pi),
        (Ellipse(3, 1, 2, 0.5, 1.0), math.pi),
        (Disk(0, 0, 2) - Disk(0.5, 0, 1), 3 * math.pi),
        (Disk(0, 0, 1) | Disk(1, 0, 1), 2 * math.pi - (2 * math.pi / 3 - math.sqrt(3) / 2)),  # two disks less their lens
        (Band(0, 0, 3, 4, 0.5), 2.5),
        (RegularPolygon(0, 0, 1, 6), 3 * math.sqrt(3) / 2),
        (intersection(HalfPlane(0, 0, 0, 1), HalfPlane(0, 0, 1, 0), HalfPlane(1, 0, -1, -1)), 0.5),
        (HalfPlane(0, 0, 1, 0), math.inf),
        (~Disk(0, 0, 1), math.inf),
        (Disk(0, 0, 1) - Disk(0, 0, 1), 0.0),
    ],
)
def test_area(shape, area):
    assert shape.area == pytest.approx(area, rel=1e-13, abs=1e-13)


def test_contains_follows_each_primitives_boundary_rule():
    # Closed disks and ellipses, open half-planes, the mask's rule for polygons
    # (left and bottom sides outside, right and top inside); compositions
    # combine them.
    disk, plane = Disk(0, 0, 1), HalfPlane(0, 0, 1, 0)
    square = Polygon([(0.0, 0.0), (1.0, 0.0), (1.0, 1.0), (0.0, 1.0)])
    assert disk.contains([1.0, math.nextafter(1.0, 2.0), 0.0], [0.0, 0.0, -1.0]).tolist() == [True, False, True]
    assert plane.contains([0.0, 5e-324], [3.0, 3.0]).tolist() == [False, True]
    assert square.contains([0.0, 1.0, 0.5, 0.5], [0.5, 0.5, 0.0, 1.0]).tolist() == [False, True, False, True]
    assert (~disk).contains([1.0, 0.0], [0.0, 0.0]).tolist() == [False, False]
    assert (disk - plane).contains([0.0, -0.5, 0.5], [0.0, 0.0, 0.0]).tolist() == [True, True, False]


# ---------------------------------------------------------------------------
# Coverage against the 50-digit reference


def reference(shape, us, vs, jac):
    e = expr(shape)
    return np.array([float(area_fraction(e, u if isinstance(u, mpmath.mpf) else float(u), v if isinstance(v, mpmath.mpf) else float(v), *jac)) for u, v in zip(us, vs)])


def grid_reference(shape, grid, jac):
    centres = lattice(grid)
    return reference(shape, [c[0] for c in centres], [c[1] for c in centres], jac)


@pytest.mark.parametrize("jname, jac", JACOBIANS, ids=[j[0] for j in JACOBIANS])
@pytest.mark.parametrize("name, shape", CASES, ids=[c[0] for c in CASES])
def test_coverage_against_the_reference(name, shape, jname, jac):
    rng = np.random.default_rng(zlib.crc32(f"{name} {jname}".encode()))
    us, vs = pixels_near_boundaries(shape, jac, 24, rng)
    # Pixels of their own.
    got = fenwok.coverage(shape, us, vs, *jac)
    assert np.abs(got - reference(shape, us, vs, jac)).max() <= 1e-12
    # Affine grids of 2 x 2 pixels through some of them.
    for u, v in zip(us[:6], vs[:6]):
        grid = grid_through(u, v, jac)
        assert np.abs(grid.coverage(shape).ravel() - grid_reference(shape, grid, jac)).max() <= 1e-12


@pytest.mark.parametrize("offset", [1e6, -3.7e6])
def test_far_from_the_origin(offset):
    # Disks and polygons a million pixels out: their coordinates are exact there.
    shape = Disk(offset, offset, 5.0) - Polygon([(offset - 6, offset - 1), (offset + 6, offset - 0.5), (offset, offset + 0.25)])
    rng = np.random.default_rng(0)
    for _, jac in JACOBIANS[:2]:
        us, vs = pixels_near_boundaries(shape, jac, 16, rng)
        assert np.abs(fenwok.coverage(shape, us, vs, *jac) - reference(shape, us, vs, jac)).max() <= 1e-12
        grid = grid_through(us[0], vs[0], jac, 3, 3)
        assert np.abs(grid.coverage(shape).ravel() - grid_reference(shape, grid, jac)).max() <= 1e-12


# The shapes of CASES and these, whose pixels far from the shape's boundary
# meet the boundaries of primitives: a ring's edges and a rim inside another
# primitive's hole, segments overlapping in a union.
LOOK_UPS = [s for _, s in CASES] + [
    Disk(0, 0, 4) - Disk(0, 0, 1.5) - Band(-1, 0, 5, 0.3, 0.4),
    union(*hexagons(1, 2.0, -0.3)) & Disk(0.2, 0.1, 3.5),
    ~(Ellipse(0, 0, 3, 1, 0.4) | HalfPlane(0, -2, 0.1, -1)),
]


@given(st.sampled_from(LOOK_UPS), st.floats(0, 2 * math.pi), st.floats(0.02, 0.4), st.floats(-0.5, 0.5), st.floats(0.3, 1.0), st.integers(0, 99))
def test_the_look_ups_agree_with_every_pixel_computed_in_its_cell(shape, theta, size, shear, small, seed):
    # check=1 computes every pixel in its own cell; the look-ups decide the
    # pixels that no boundary of the shape meets, from the index's cells, its
    # 2 x 2 blocks (pixels of `small` times the others' size) and each item's
    # test against a pixel's box: exactly 0 or 1, where the cell's own strips
    # may differ by rounding alone (tiny slivers between a piece on a side of
    # the cell and the piece of another boundary just beyond it).
    rng = np.random.default_rng(seed)
    c, s = math.cos(theta), math.sin(theta)
    jac = (c * size, (c * shear - s) * size, s * size, (s * shear + c) * size)
    u0, v0, u1, v1 = (max(-8.0, min(8.0, b)) for b in shape.bounds)
    n = 60
    y, x = np.divmod(np.arange(n * n, dtype=float), n)
    u = u0 - 1 + (u1 - u0 + 2) * (x + rng.uniform(-0.3, 0.3, x.shape)) / n
    v = v0 - 1 + (v1 - v0 + 2) * (y + rng.uniform(-0.3, 0.3, y.shape)) / n
    scale = np.where(np.arange(n * n) % 2 == 0, 1.0, small) * rng.uniform(0.9, 1.1, n * n)
    pj = [j * scale for j in jac]
    fast = fenwok.coverage(shape, u, v, *pj)
    each = _core.shape_frac(shapes.program(shape), u, v, *pj, None, 1, False, 1)
    differ = bits(fast) != bits(each)
    assert np.isin(fast[differ], (0.0, 1.0)).all()
    assert np.abs(fast - each).max() <= 1e-14


# ---------------------------------------------------------------------------
# Identities, sums, range, degenerate geometry


SHEARED = PixelGrid((72, 80), origin=(-9.3, -8.1), jacobian=((0.21, 0.07), (-0.04, 0.23)))
PAIRS = [
    (PUPIL, Ellipse(1, -1, 4, 2, 0.3)),
    (Disk(0, 0, 3), Disk(1.5, 0.5, 2.5)),
    (union(*hexagons(1, 2.0, 0.05)), Disk(0, 0, 3.5)),
    (HalfPlane(0, 0.3, 0.2, 1), RegularPolygon(0.5, 0, 5, 7, 0.1)),
]


@pytest.mark.parametrize("a, b", PAIRS)
def test_identities(a, b):
    for cov in (SHEARED.coverage, lambda s: fenwok.coverage(s, SHEARED.u, SHEARED.v, SHEARED.dudx, SHEARED.dudy, SHEARED.dvdx, SHEARED.dvdy)):
        A, B = cov(a), cov(b)
        assert np.abs(A + cov(~a) - 1).max() <= 1e-13
        assert np.abs(cov(a | b) + cov(a & b) - A - B).max() <= 1e-13
        assert np.abs(cov(a - b) - (A - cov(a & b))).max() <= 1e-13
        assert np.abs(cov(a ^ b) - (cov(a | b) - cov(a & b))).max() <= 1e-13


@pytest.mark.parametrize("shape", [PUPIL, union(*hexagons(2, 1.0, 0.02)) - Disk(0, 0, 1.2), Ellipse(0.3, 0, 5, 2, 1) ^ Disk(0, 0, 2)])
def test_fractions_add_up_to_the_area(shape):
    for jac in ((0.05, 0.013, -0.008, 0.047), (-0.04, 0.02, 0.03, 0.05)):
        a, b, c, d = jac
        u0, v0, u1, v1 = shape.bounds
        # A grid that holds the shape: its corners' world positions reach past the box.
        det = a * d - b * c
        n = 400
        grid = PixelGrid((n, n), origin=(0.5 * (u0 + u1) - n / 2 * (a + b), 0.5 * (v0 + v1) - n / 2 * (c + d)), jacobian=((a, b), (c, d)))
        total = math.fsum((grid.coverage(shape) * abs(det)).ravel().tolist())
        assert total == pytest.approx(shape.area, rel=1e-12)


def test_seamless_union_of_hexagons_sharing_edges():
    # Neighbours share their vertices bit for bit: the union has no seam (the
    # interior is exactly 1 where a pixel lies inside the patch) and no pixel
    # above 1; it equals the region of the patch's outline.
    hexes = shared_hexagons(2, 1.0)
    grid = PixelGrid((110, 110), origin=(-5.45, -4.85), jacobian=((0.1, 0.013), (-0.011, 0.1)))
    frac = grid.coverage(union(*hexes))
    assert frac.max() == 1.0
    inner = fenwok.Disk(0, 0, 2.2)
    inside = grid.coverage(inner) == 1.0
    assert (frac[inside] == 1.0).all()
    assert frac.sum() * abs(0.1 * 0.1 + 0.013 * 0.011) == pytest.approx(union(*hexes).area, rel=1e-12)
    assert union(*hexes).area == pytest.approx(19 * 3 * math.sqrt(3) / 2, rel=1e-13)


# A segment or a line touching a disk's rim at angle theta (a spider along
# an obscuration): the affine grid once cut a strip there into a million
# (a steep segment's rounding beyond the strips' touching distance), and the
# rounding those added came to 2.7e-12 of a pixel.
@pytest.mark.parametrize(
    "theta, r, line",
    [(4.655491302022212, 3.6026897183986004, False), (4.505178120075055, 2.280488880794752, False), (1.4973203732698013, 3.5540339299970407, True)],
)
def test_a_segment_or_a_line_touching_a_rim(theta, r, line):
    c, s = math.cos(theta), math.sin(theta)
    pu, pv = r * c, r * s
    toucher = HalfPlane(pu, pv, c, s) if line else Polygon([(pu + 3 * s, pv - 3 * c), (pu - 3 * s, pv + 3 * c), (pu + 2 * c, pv + 2 * s)])
    shape = Disk(0, 0, r) | toucher
    jac = (0.75, 0.125, -0.0625, 0.6875)
    grid = grid_through(-4.0, -3.75, jac, 12, 12)
    assert np.abs(grid.coverage(shape).ravel() - grid_reference(shape, grid, jac)).max() <= 1e-12


# An ellipse millions of times longer than thick across a disk: on the
# ellipse's unit circle their crossings come in pairs within 1/ratio of each
# other, which the rounding moved (by up to pixels, 2e-2 of a pixel lost
# where a pair fell in one row); the affine grid takes them on the disk's.
@pytest.mark.parametrize(
    "shape, origin",
    [
        (Ellipse(-0.7006733805428558, 0.0, 3341683843.9289722, 1.4861223606042289, 0.3270185910986209) | Disk(-0.08239660494698242, 0.11767391142262795, 1.4444290980421477), (-6.082396604946982, -5.382326088577372)),
        (Disk(2.5868872196688075, 1.8998222759286971, 1.7246774941245846) - Ellipse(0.46762147210929617, 0.0, 5757243.388789156, 0.6746026528884146, 2.8800587185518323), (-3.4131127803311925, -3.600177724071303)),
    ],
)
def test_an_ellipse_far_longer_than_thick_across_a_disk(shape, origin):
    jac = (0.75, 0.125, -0.0625, 0.6875)
    grid = grid_through(*origin, jac, 16, 16)
    assert np.abs(grid.coverage(shape).ravel() - grid_reference(shape, grid, jac)).max() <= 1e-12


# A disk 2e6 times larger than another across it: on the large one's unit
# circle their two crossings lie within 1e-6 radians of each other, a
# near-double root that rounding moved by 1e-8 of the radius (4e-4 of a
# pixel lost); they are found on the small one's. Circles given as turned
# ellipses take the same way.
@pytest.mark.parametrize(
    "shape",
    [
        Disk(1.3125, 3e6, 3e6) ^ Disk(0.6875, 1.3125, 1.3125),
        Ellipse(1.3125, 3e6, 3e6, 3e6, 3e6) ^ Ellipse(0.6875, 1.3125, 1.3125, 1.3125, 3e6),
    ],
    ids=["disks", "circles-as-ellipses"],
)
def test_a_rim_far_larger_than_the_one_it_crosses(shape):
    jac = (0.5, 0.25, -0.125, 0.5)
    grid = grid_through(-3.0, -2.5, jac, 10, 12)
    want = grid_reference(shape, grid, jac)
    assert np.abs(grid.coverage(shape).ravel() - want).max() <= 1e-12
    us, vs = grid.u.ravel(), grid.v.ravel()  # exact here: the reference at the same centres
    assert np.abs(fenwok.coverage(shape, us, vs, *jac) - want).max() <= 1e-12


# An ellipse far longer than thick, its long axis along the pixels' rows:
# near its minor vertex it crosses the grid's (or the pixel's) side nearly
# level, its crossing rounded to a double leaves it inside by its slope
# times that rounding (1e-5 of a cell at a curvature radius of 1e12 pixels),
# and the strip below once took the triangle to there for the arc: 3.5e-3 of
# a pixel at 2e14.
@pytest.mark.parametrize(
    "a, b, angle, origin, jac",
    [
        (591454.97427452053, 0.36108594093749291, 0.41652915674844382, (-2.9734174455752078, -3.6704357375432068), (1.504955711030445, 0.37992836410998254, 0.66581640910669249, 1.9676098772905799)),
        (19980708.247182589, 0.42878975959684351, 0.3100008403979943, (-2.25606919921877, -2.3740780192339797), (1.5098849615151486, -0.093043070409796105, 0.48365908178339723, 1.6350103758389427)),
    ],
)
def test_a_rim_nearly_level_across_a_side(a, b, angle, origin, jac):
    shape = ~Ellipse(0.0, 0.0, a, b, angle)
    grid = grid_through(*origin, jac, 4, 4)
    want = grid_reference(shape, grid, jac)
    assert np.abs(grid.coverage(shape).ravel() - want).max() <= 1e-12
    # Pixels of their own at the same centres (grid.u rounds them: the reference there).
    us, vs = grid.u.ravel(), grid.v.ravel()
    assert np.abs(fenwok.coverage(shape, us, vs, *jac) - reference(shape, us, vs, jac)).max() <= 1e-12


# A sheared pixel with a corner on a disk's extreme point in the pixel
# frame, its side along the tangent there: the rim touches the pixel's side
# at its end (inside, or from outside), on a grid of that one pixel and on
# pixels of their own, exactly placed (every value a dyadic).
@pytest.mark.parametrize("r, shear", [(0.5, 0.5), (2.0, -0.5), (1.0, 2.0)])
@pytest.mark.parametrize("rows", [True, False])
def test_a_corner_on_a_rims_extreme_point(r, shear, rows):
    jac = (1.0, shear, 0.0, 1.0) if rows else (1.0, 0.0, shear, 1.0)
    extremes = [(0.0, r), (0.0, -r)] if rows else [(r, 0.0), (-r, 0.0)]
    for eu, ev in extremes:
        for cx in (-0.5, 0.5):
            for cy in (-0.5, 0.5):
                u, v = eu - (jac[0] * cx + jac[1] * cy), ev - (jac[2] * cx + jac[3] * cy)
                for shape in (Disk(0.0, 0.0, r), ~Disk(0.0, 0.0, r)):
                    want = reference(shape, [u], [v], jac)[0]
                    assert abs(grid_through(u, v, jac, 1, 1).coverage(shape)[0, 0] - want) <= 1e-12
                    assert abs(fenwok.coverage(shape, u, v, *jac) - want) <= 1e-12


@pytest.mark.parametrize("shape", [Ellipse(0.2, 0.1, 3, 2, 0.5), PUPIL, Polygon([(0.0, 0.0), (3.0, 0.5), (1.0, 2.0)])])
def test_a_shape_less_itself_is_empty_and_with_itself_the_same(shape):
    other = type(shape).__new__(type(shape))  # an equal copy, not the same object
    for slot in (*type(shape).__slots__, *getattr(type(shape).__mro__[1], "__slots__", ())):
        if hasattr(shape, slot):
            object.__setattr__(other, slot, getattr(shape, slot))
    for cov in (SHEARED.coverage,):
        assert not cov(shape - other).any()
        assert (cov(shape | other) == cov(shape & other)).all()


def test_range_nonfinite_and_zero_area_pixels():
    u = np.array([0.0, np.nan, 0.5, 0.5, 1.0, 0.2])
    v = np.array([0.0, 0.0, np.inf, 0.5, 0.0, 0.3])
    jac = (np.array([1.0, 1.0, 1.0, np.nan, 0.0, 0.0]), 0.0, 0.0, np.array([1.0, 1.0, 1.0, 1.0, 0.0, 2.0]))
    frac = fenwok.coverage(PUPIL | HalfPlane(0, 5, 0, -1), u, v, *jac)
    assert frac[1:4].tolist() == [0.0, 0.0, 0.0]
    # Also where the shape holds everything far from its boundaries.
    assert fenwok.coverage(~PUPIL, u, v, *jac)[1:4].tolist() == [0.0, 0.0, 0.0]
    # Zero area: the centre's membership.
    assert frac[4] == float((PUPIL | HalfPlane(0, 5, 0, -1)).contains(1.0, 0.0))
    assert frac[5] == float((PUPIL | HalfPlane(0, 5, 0, -1)).contains(0.2, 0.3))
    rng = np.random.default_rng(3)
    for _, shape in CASES:
        frac = SHEARED.coverage(shape)
        assert not np.isnan(frac).any() and frac.min() >= 0.0 and frac.max() <= 1.0


# ---------------------------------------------------------------------------
# One primitive gives its own function's bits


def test_one_primitive_gives_its_functions_bits():
    g = SHEARED
    jac = (g.dudx, g.dudy, g.dvdx, g.dvdy)
    d, e = Disk(0.3, -0.2, 4.0), Ellipse(1, 0.5, 5, 2, 0.7)
    poly = RegularPolygon(0, 0, 5, 7, 0.3)
    assert (bits(g.coverage(d)) == bits(g.disk(0.3, -0.2, 4.0))).all()
    assert (bits(fenwok.coverage(d, g.u, g.v, *jac)) == bits(fenwok.disk_frac(g.u, g.v, 0.3, -0.2, 4.0, *jac))).all()
    assert (bits(g.coverage(e)) == bits(g.ellipse(1, 0.5, 5, 2, 0.7))).all()
    assert (bits(g.coverage(poly)) == bits(g.region(poly.rings))).all()
    assert (bits(fenwok.coverage(poly, g.u, g.v, *jac)) == bits(fenwok.polygon_frac(g.u, g.v, poly.rings, *jac))).all()
    # A half-plane is within 1e-14 of pixel_frac (its orientation pair has
    # the opposite second sign), given pixel-frame centres of 0: pixel_frac
    # rounds the line's offset to their resolution, some 1e-14 more at
    # columns near 100.
    h = HalfPlane(0.5, -0.25, 0.6, 0.8)
    want = fenwok.pixel_frac(0.5, -0.25, 0.6, -0.8, g.u, g.v, 0.0, 0.0, *jac)
    assert np.abs(g.coverage(h) - want).max() <= 1e-14
    assert np.abs(fenwok.coverage(h, g.u, g.v, *jac) - want).max() <= 1e-14


def test_every_worker_count_gives_the_same_bits():
    grid = PixelGrid((517, 311), origin=(-9.0, -8.0), jacobian=((0.05, 0.01), (-0.01, 0.04)))
    shape = PUPIL - Ellipse(2, 2, 1.5, 0.5, 0.3)
    one = grid.coverage(shape, workers=1)
    each = fenwok.coverage(shape, grid.u, grid.v, grid.dudx, grid.dudy, grid.dvdx, grid.dvdy, workers=1)
    for w in (2, 3, 8):
        assert (bits(grid.coverage(shape, workers=w)) == bits(one)).all()
        assert (bits(fenwok.coverage(shape, grid.u, grid.v, grid.dudx, grid.dudy, grid.dvdx, grid.dvdy, workers=w)) == bits(each)).all()


def test_coverage_refuses_non_shapes_and_leaves_out_untouched():
    out = np.full((4, 4), 7.0)
    grid = PixelGrid((4, 4))
    with pytest.raises(TypeError, match="shape"):
        grid.coverage([(0, 0), (1, 0), (0, 1)], out=out)
    with pytest.raises(TypeError, match="shape"):
        fenwok.coverage(None, grid.u, grid.v, 1, 0, 0, 1, out=out)
    assert (out == 7.0).all()
    frac = grid.coverage(Disk(1.5, 1.5, 1) | HalfPlane(0, 0, 1, 1), out=out)
    assert frac is out and out.max() <= 1.0


# ---------------------------------------------------------------------------
# Pixels of their own: what the shape fuzzer found


def test_half_planes_without_a_box_at_a_point_of_no_extent():
    # Half-planes alone and pixels of zero area: no box for the index, which
    # is not laid; the pixel at the box's default corner (0, 0) read an empty
    # index (the interpreter crashed).
    assert not HalfPlane(0, 0, 1, 0).contains(0, 0)
    lines = HalfPlane(0, 0, 1, 0) | HalfPlane(0, 0, 0, -1)
    assert lines.contains([0.0, 0.0, 5e-324, 0.0], [0.0, 5e-324, 0.0, -5e-324]).tolist() == [False, False, True, True]


# Six lines nearly along the rows through the unit pixel at (0.5, 0.5): each
# clips it to a quadrilateral of three sides that are not horizontal, 18
# pieces in the pixel's cell.
SIX_LINES = [HalfPlane(0.5, 0.45 + 0.02 * k, 0.3 * k - 0.8, 1.0) for k in range(6)]


@pytest.mark.parametrize("shape", [union(*SIX_LINES), intersection(*SIX_LINES[:3], *(~h for h in SIX_LINES[3:])), functools.reduce(operator.xor, SIX_LINES)])
def test_half_planes_without_a_box_many_in_one_pixel(shape):
    # Every pixel the index's hint samples (some 255 of 512: not pixel 1) has
    # zero area, so no box is known and each pixel is computed by itself, its
    # scratch sized for the pieces of six lines (it held 16: the call ran
    # past it, and hung).
    n = 512
    u, v = np.full(n, 0.5), np.full(n, 0.5)
    jac = [np.zeros(n) for _ in range(4)]
    jac[0][1] = jac[3][1] = 1.0
    got = fenwok.coverage(shape, u, v, *jac)
    assert abs(got[1] - reference(shape, [0.5], [0.5], (1.0, 0.0, 0.0, 1.0))[0]) <= 1e-12
    assert bits(got[1:2]) == bits(fenwok.coverage(shape, 0.5, 0.5, 1.0, 0.0, 0.0, 1.0).reshape(1))
    assert (got[2:] == float(shape.contains(0.5, 0.5))).all() and got[0] == got[2]


@pytest.mark.parametrize("nu, nv", [(5e-324, 0.0), (0.0, 2.0**-1060), (2.0**-1000, 8e-323), (-3 * 2.0**-1074, 2.0**-1073)])
def test_a_normal_in_the_subnormals_gives_the_same_half_plane(nu, nv):
    # The index's crossings of a line divide by its normal and multiply by
    # it: one of 2^-1074 made them NaN, and pixels near the line got 0 or 1.
    # The same line with its normal scaled by 2^1000 gives the same bits.
    g = SHEARED
    pixels = (g.u, g.v, g.dudx, g.dudy, g.dvdx, g.dvdy)
    for make in (lambda h: h, lambda h: h | Disk(3, 2, 1.5), lambda h: Ellipse(0, 0, 4, 2, 0.3) - h):
        tiny, scaled = make(HalfPlane(0.3, 0.2, nu, nv)), make(HalfPlane(0.3, 0.2, math.ldexp(nu, 1000), math.ldexp(nv, 1000)))
        got = fenwok.coverage(tiny, *pixels)
        assert (bits(got) == bits(fenwok.coverage(scaled, *pixels))).all()
        assert np.abs(got - g.coverage(scaled)).max() <= 1e-13


# Ellipses 2^52 and 2^36 times longer than thick across a grid beside
# another rim, and the pixel of each that the index missed.
THIN_ELLIPSES = [
    (Ellipse(0.4375, -2.125, 2.0**29, 8.492157748808594e-08) | Disk(-2.9375, -2.75, 3.6875), (-2.9375, 0.625), (0.0, -1.9375, -1.625, -0.6875), 48),
    (Ellipse(3.125, 3.5625, 2.0**28, 0.003143052055496239) - Ellipse(-0.6875, 1.25, 2.0, 0.5, 0.3), (-2.75, -1.1875), (-0.75, -0.0625, -0.25, 0.4375), 132),
]


@pytest.mark.parametrize("shape, origin, jac, missed", THIN_ELLIPSES)
def test_an_ellipse_far_thinner_than_long_is_in_the_index(shape, origin, jac, missed):
    # The index took the x of a quarter's end at its top or bottom from the
    # row's roots at that height rounded to a double, which on so thin an
    # ellipse lie far along it from the extreme point: the cells between
    # were not listed, and their pixels got the cell's state, 0.
    a, b, c, d = jac
    grid = PixelGrid((12, 12), origin=origin, jacobian=((a, b), (c, d)))
    got = fenwok.coverage(shape, grid.u, grid.v, *jac).ravel()
    assert np.abs(got - grid.coverage(shape).ravel()).max() <= 1e-12
    want = reference(shape, [grid.u.ravel()[missed]], [grid.v.ravel()[missed]], jac)[0]
    assert want > 1e-8 and abs(got[missed] - want) <= 1e-12


# Circles given as ellipses (a = b, turned) beside a disk, the same shapes
# with the circles as disks, grids of pixels of their own, and a pixel of
# each that came out wrong.
ROUND_ELLIPSES = [
    (
        Ellipse(-1.9375, -0.125, 3.5625, 3.5625, 0.3) - Disk(3.375, -0.8125, 2.625),
        Disk(-1.9375, -0.125, 3.5625) - Disk(3.375, -0.8125, 2.625),
        (10, 7), (3.9375, 0.1875), (0.0625, -1.875, 0.0, 1.0), 25,
    ),
    (
        Ellipse(0.0, -2.125, 3.8125, 3.8125, 2 / 3) & Disk(-2.3125, 3.625, 1.8125),
        Disk(0.0, -2.125, 3.8125) & Disk(-2.3125, 3.625, 1.8125),
        (8, 10), (-1.75, 2.875), (0.25, -1.25, 1.0, 1.125), 0,
    ),
]


@pytest.mark.parametrize("shape, disks, size, origin, jac, wrong", ROUND_ELLIPSES)
def test_a_circle_given_as_an_ellipse(shape, disks, size, origin, jac, wrong):
    # The x of a rim's top or bottom came from the row's roots there, a
    # double root whose discriminant is rounding alone: c / q of two
    # rounding errors where the point lies near x = 0 of the frame (a
    # turned circle's bottom below its centre in the world frame), anywhere
    # along the quarter. The index listed the wrong cells, and a pixel got
    # 0 or 1, or a piece ended at the wrong x.
    a, b, c, d = jac
    grid = PixelGrid(size, origin=origin, jacobian=((a, b), (c, d)))
    u, v = grid.u.ravel(), grid.v.ravel()
    got = fenwok.coverage(shape, u, v, *jac)
    assert np.abs(got - fenwok.coverage(disks, u, v, *jac)).max() <= 1e-13
    assert abs(got[wrong] - reference(shape, [u[wrong]], [v[wrong]], jac)[0]) <= 1e-12


def test_rims_near_the_origin_far_smaller_than_their_distance_to_the_index_frame():
    # The index's rims in the world frame came from their form about
    # (1/2, 1/2), to 2^-106 of that distance: rims of 1e-32 near the origin
    # got their extremes, and the index's box, off by their own size, and a
    # pixel on them was taken for one beyond every boundary (0).
    r, uc, vc = 1e-32, -7e-31, 2e-30
    shape = Ellipse(uc, vc, r, 0.7 * r, 0.4) | Disk(uc + 3 * r, vc, r)
    jac = (0.3 * r, 0.1 * r, -0.05 * r, 0.25 * r)
    grid = PixelGrid((12, 12), origin=(uc - 1.2 * r, vc - r), jacobian=((jac[0], jac[1]), (jac[2], jac[3])))
    u, v = grid.u.ravel(), grid.v.ravel()
    got = fenwok.coverage(shape, u, v, *jac)
    assert np.abs(got - grid.coverage(shape).ravel()).max() <= 1e-12
    assert abs(got[38] - reference(shape, [u[38]], [v[38]], jac)[0]) <= 1e-12


# Circles touching, one given as a turned ellipse, the same with both disks,
# grids of pixels of their own, and a pixel each that came out wrong.
TOUCHING = [
    (
        Disk(-2.0, 1.4375, 2.3125) ^ Ellipse(3.1875, 1.4375, 2.875, 2.875, 0.5),
        Disk(-2.0, 1.4375, 2.3125) ^ Disk(3.1875, 1.4375, 2.875),
        (0.6875, 1.0625), (-1.5625, 1.1875, 1.375, -1.0), 5,
    ),
    (
        Disk(-1.5625, 1.3125, 3.0625) | Ellipse(-7.6875, 1.3125, 3.0625, 3.0625, 0.5),
        Disk(-1.5625, 1.3125, 3.0625) | Disk(-7.6875, 1.3125, 3.0625),
        (-2.5, 1.8125), (0.375, -1.4375, 0.5, -0.75), 10,
    ),
]


@pytest.mark.parametrize("shape, disks, origin, jac, wrong", TOUCHING)
def test_touching_circles_one_given_as_an_ellipse(shape, disks, origin, jac, wrong):
    # Where the rims touch, their crossings' quartic has a double root, and
    # its equation is not exactly of degree 2 in the rim's direction (the
    # ellipse's turn rounded): a Newton step there, of the rounding errors of
    # a polynomial and a derivative that both vanish, threw the root 10^15
    # away, and the strips were split on the far side of the rim.
    a, b, c, d = jac
    grid = PixelGrid((4, 4), origin=origin, jacobian=((a, b), (c, d)))
    u, v = grid.u.ravel(), grid.v.ravel()
    got = fenwok.coverage(shape, u, v, *jac)
    assert np.abs(got - fenwok.coverage(disks, u, v, *jac)).max() <= 1e-13
    assert abs(got[wrong] - reference(shape, [u[wrong]], [v[wrong]], jac)[0]) <= 1e-12
