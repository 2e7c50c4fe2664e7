"""The composed-shape oracle (tests/exact_shapes.py): closed forms, the other oracles, identities, tiling, derivatives.

Its claim is an error below 1e-30 of the pixel's area; the checks ask for
TOL = 1e-45 where the reference is exact or computed at 50 digits itself
(rounding the result to 50 digits costs 1e-50), so a fault in an event, a
branch or a membership decision (whose effect is at least the area of a
slab of width 1e-40) cannot hide below it.
"""

import math
import random

import pytest
import shapely
from mpmath import mp

import exact
import exact_overlap
import polygon_reference
from exact_shapes import area_fraction

TOL = mp.mpf("1e-45")
M = mp.mpf

SQUARE = (1.0, 0.0, 0.0, 1.0)
SHEARED = (0.9, 0.45, -0.3, 1.05)
MIRRORED = (-0.8, 0.3, 0.25, 1.1)
ROTATED = (math.cos(0.7), -math.sin(0.7), math.sin(0.7), math.cos(0.7))
NEARLY_SINGULAR = (1.0, 0.999, 0.4, 0.401)  # det 0.001 of a unit pixel


@pytest.fixture(autouse=True)
def digits():
    """The checks' own arithmetic (sums, differences, closed forms) at 60 digits."""
    with mp.workdps(60):
        yield


def det(jac):
    a, b, c, d = map(M, jac)
    return abs(a * d - b * c)


def hexagon(x, y, r, rot=0.0):
    return [(x + r * math.cos(rot + k * math.pi / 3), y + r * math.sin(rot + k * math.pi / 3)) for k in range(6)]


def band(x0, y0, angle, width, length=10.0):
    """A spider: the rectangle of the given width along angle through (x0, y0)."""
    c, s = math.cos(angle), math.sin(angle)
    nx, ny = -s * width / 2, c * width / 2
    return ("polygon", [[(x0 - length * c + nx, y0 - length * s + ny), (x0 + length * c + nx, y0 + length * s + ny),
                         (x0 + length * c - nx, y0 + length * s - ny), (x0 - length * c - nx, y0 - length * s - ny)]])


def shoelace(ring):
    return abs(sum(M(x0) * M(y1) - M(x1) * M(y0) for (x0, y0), (x1, y1) in zip(ring, ring[1:] + ring[:1]))) / 2


def lens(d, r1, r2):
    """The area of two disks' intersection at centre distance d."""
    d, r1, r2 = M(d), M(r1), M(r2)
    return (r1**2 * mp.acos((d * d + r1 * r1 - r2 * r2) / (2 * d * r1)) + r2**2 * mp.acos((d * d + r2 * r2 - r1 * r1) / (2 * d * r2))
            - mp.sqrt((-d + r1 + r2) * (d + r1 - r2) * (d - r1 + r2) * (d + r1 + r2)) / 2)


def half_plane_trapezoid(hp, u, v, jac):
    """The unit-square fraction of a half-plane that crosses the pixel's sides s = +-1/2.

    In the pixel frame n.(P - p0) > 0 reads alpha s + beta t > gamma with
    (alpha, beta) = J^T n and gamma = n.(p0 - centre); the boundary t(s) then
    stays inside [-1/2, 1/2] and the covered part is 1/2 - gamma / |beta|.
    """
    u0, v0, nu, nv = map(M, hp[1:])
    a, b, c, d = map(M, jac)
    alpha, beta = a * nu + c * nv, b * nu + d * nv
    gamma = nu * (u0 - M(u)) + nv * (v0 - M(v))
    assert abs(gamma) + abs(alpha) / 2 <= abs(beta) / 2, "the line leaves through s = +-1/2"
    return mp.mpf(0.5) - gamma / abs(beta)


HP = ("halfplane", 0.05, -0.1, 0.3, 1.0)
STAR = [(0.4 * (1 + (k % 2)) / 2 * math.cos(k * math.pi / 5), 0.4 * (1 + (k % 2)) / 2 * math.sin(k * math.pi / 5)) for k in range(10)]
FAR = 1e6

# (name, expression, pixel (u, v, J), the exact fraction as a function of nothing)
CLOSED_FORMS = [
    ("disk inside, sheared", ("disk", 0.1, -0.05, 0.2), (0.0, 0.0, SHEARED), lambda: mp.pi * M(0.2) ** 2 / det(SHEARED)),
    ("disk covering", ("disk", 0.3, 0.1, 3.0), (0.0, 0.0, MIRRORED), lambda: 1),
    ("disk clear", ("disk", 3.0, 0.1, 1.0), (0.0, 0.0, SQUARE), lambda: 0),
    ("ellipse inside, mirrored", ("ellipse", 0.05, 0.02, 0.35, 0.1, 0.7), (0.0, 0.0, MIRRORED),
     lambda: mp.pi * M(0.35) * M(0.1) / det(MIRRORED)),
    ("annulus, rotated", ("difference", ("disk", 0.0, 0.0, 0.4), ("disk", 0.0, 0.0, 0.15)), (0.0, 0.0, ROTATED),
     lambda: mp.pi * (M(0.4) ** 2 - M(0.15) ** 2) / det(ROTATED)),
    ("lens", ("intersection", ("disk", -0.1, 0.0, 0.3), ("disk", 0.15, 0.0, 0.25)), (0.0, 0.0, SQUARE), lambda: lens(0.25, 0.3, 0.25)),
    ("two disks' union", ("union", ("disk", -0.1, 0.0, 0.3), ("disk", 0.15, 0.0, 0.25)), (0.0, 0.0, SHEARED),
     lambda: (mp.pi * (M(0.3) ** 2 + M(0.25) ** 2) - lens(0.25, 0.3, 0.25)) / det(SHEARED)),
    # The same ellipse with its axes swapped: four crossings, 4 a b atan(b / a) shared.
    ("crossed ellipses", ("intersection", ("ellipse", 0.0, 0.0, 0.45, 0.2, 0.0), ("ellipse", 0.0, 0.0, 0.2, 0.45, 0.0)),
     (0.01, -0.02, SHEARED), lambda: 4 * M(0.45) * M(0.2) * mp.atan(M(0.2) / M(0.45)) / det(SHEARED)),
    ("half-plane, square", HP, (0.0, 0.0, SQUARE), lambda: half_plane_trapezoid(HP, 0.0, 0.0, SQUARE)),
    ("half-plane, sheared", HP, (0.02, 0.01, SHEARED), lambda: half_plane_trapezoid(HP, 0.02, 0.01, SHEARED)),
    ("half-plane, mirrored", HP, (0.0, 0.03, MIRRORED), lambda: half_plane_trapezoid(HP, 0.0, 0.03, MIRRORED)),
    ("complement of a half-plane", ("complement", HP), (0.0, 0.0, SHEARED), lambda: 1 - half_plane_trapezoid(HP, 0.0, 0.0, SHEARED)),
    ("star polygon", ("polygon", [STAR]), (0.0, 0.0, SHEARED), lambda: shoelace(STAR) / det(SHEARED)),
    ("polygon with a hole", ("polygon", [hexagon(0, 0, 0.4), hexagon(0.05, 0, 0.2, 0.3)]), (0.0, 0.0, ROTATED),
     lambda: (shoelace(hexagon(0, 0, 0.4)) - shoelace(hexagon(0.05, 0, 0.2, 0.3))) / det(ROTATED)),
    ("disk and a disjoint polygon", ("union", ("disk", -0.2, 0.0, 0.15), ("polygon", [hexagon(0.2, 0.0, 0.1)])), (0.0, 0.0, SQUARE),
     lambda: mp.pi * M(0.15) ** 2 + shoelace(hexagon(0.2, 0.0, 0.1))),
    # The only slab's middle is the notch's abscissa, and no edge meets the
    # pixel's box: the ray through the notch must count one of its edges.
    ("notch over the pixel's middle", ("polygon", [[(-10.0, -10.0), (10.0, -10.0), (10.0, 6.0), (0.0, 5.0), (-10.0, 6.0)]]),
     (0.0, 0.0, SQUARE), lambda: 1),
    ("small disk 1e6 from the origin", ("disk", FAR + 0.1, -FAR + 0.05, 0.2), (FAR, -FAR, ROTATED),
     lambda: mp.pi * M(0.2) ** 2 / det(ROTATED)),
    ("annulus 1e6 from the origin", ("difference", ("disk", FAR, FAR, 0.3), ("disk", FAR, FAR, 0.1)), (FAR + 0.02, FAR, SHEARED),
     lambda: mp.pi * (M(0.3) ** 2 - M(0.1) ** 2) / det(SHEARED)),
    ("ellipse, nearly singular pixel", ("ellipse", 0.0, 0.0, 0.3, 1e-4, math.atan2(0.4, 1.0)), (0.0, 0.0, NEARLY_SINGULAR),
     lambda: mp.pi * M(0.3) * M(1e-4) / det(NEARLY_SINGULAR)),
]


@pytest.mark.parametrize("expr, pixel, want", [c[1:] for c in CLOSED_FORMS], ids=[c[0] for c in CLOSED_FORMS])
def test_closed_forms(expr, pixel, want):
    u, v, jac = pixel
    assert abs(area_fraction(expr, u, v, *jac) - want()) < TOL


def test_zero_area_pixel_takes_the_centre():
    ring = ("polygon", [hexagon(0.0, 0.0, 0.3)])
    assert area_fraction(ring, 0.1, 0.0, 1.0, 2.0, 0.5, 1.0) == 1
    assert area_fraction(("complement", ring), 0.1, 0.0, 1.0, 2.0, 0.5, 1.0) == 0
    assert area_fraction(("disk", 0.0, 0.0, 0.3), 0.5, 0.0, 0.0, 0.0, 0.0, 0.0) == 0


# Rim-crossing single conics against the ellipse oracle of the disk tests
# (vertical slices of its own), run at 80 digits: at its default 50 it is off
# by 8e-34 at the x-extreme of R = 1e6, where asin(X / Xm) nears 1.
@pytest.mark.parametrize("centre, axes, angle, pixel", [
    ((0.3, 0.4), (0.5, 0.5), 0.0, (0.0, 0.0, SHEARED)),
    ((0.3, 0.4), (0.5, 0.2), 0.3, (0.0, 0.0, MIRRORED)),
    ((-0.1, 0.25), (0.6, 0.05), 2.0, (0.0, 0.0, NEARLY_SINGULAR)),
    ((0.3, FAR), (FAR, FAR), 0.0, (FAR + 0.1, FAR - 0.2, ROTATED)),  # R = 1e6, 1e6 from the origin
    ((3.0, -2.0), (700.0, 300.0), 0.5, (3.0 + 700.0 * math.cos(0.5), -2.0 + 700.0 * math.sin(0.5), SHEARED)),
])
def test_single_conic_against_the_ellipse_oracle(centre, axes, angle, pixel):
    u, v, jac = pixel
    got = area_fraction(("ellipse", *centre, *axes, angle), u, v, *jac)
    want = exact_overlap.ellipse_frac(u, v, *centre, *axes, angle, *jac, dps=80)
    assert 0 < got < 1
    assert abs(got - want) < TOL


# ---------------------------------------------------------------------------
# Polygons: the exact rational oracle and shapely


def shapely_region(rings):
    """The even-odd region of simple rings: their symmetric difference."""
    region = shapely.Polygon()
    for ring in rings:
        region = region.symmetric_difference(shapely.Polygon(ring))
    return region


R = 0.2
DX, DY = 1.5 * R, R * math.sqrt(3) / 2  # neighbouring hexagons share an edge, the same doubles
HEXES = [hexagon(x, y, R) for x, y in [(0, 0), (DX, DY), (DX, -DY), (0, 2 * DY), (-DX, DY), (-DX, -DY)]]
CROSSING = [[(-0.4, -0.3), (0.4, 0.3), (0.4, -0.3), (-0.4, 0.3)], hexagon(0.1, 0.0, 0.3), [(-0.5, 0.0), (0.0, 0.45), (0.6, 0.1)]]
def gap(width):
    return [[(-0.4, -0.4), (0.0, -0.4), (0.0, 0.4), (-0.4, 0.4)], [(width, -0.4), (0.4, -0.4), (0.4, 0.4), (width, 0.4)]]


GAP = gap(1e-6)
TOUCHING = [[(0.0, 0.0), (0.3, 0.1), (0.2, 0.3)], [(0.0, 0.0), (-0.3, -0.1), (-0.1, -0.3)]]


@pytest.mark.parametrize("rings, pixel", [
    (HEXES, (0.05, 0.02, SHEARED)),
    (HEXES[:2] + HEXES[:1], (0.1, 0.0, MIRRORED)),  # a repeated ring cancels itself
    (CROSSING, (0.0, 0.0, SHEARED)),  # self-crossing and overlapping rings
    (GAP, (0.0, 0.1, ROTATED)),
    (gap(1e-30), (0.0, 0.1, SHEARED)),  # events 1e-30 apart stay apart
    (TOUCHING, (0.0, 0.0, NEARLY_SINGULAR)),
    ([[(FAR + x, -FAR + y) for x, y in STAR]], (FAR + 0.05, -FAR, SHEARED)),
], ids=["hexagons", "repeated ring", "crossing rings", "gap 1e-6", "gap 1e-30", "touching at a point", "far"])
def test_polygon_against_the_rational_oracle(rings, pixel):
    u, v, jac = pixel
    want = polygon_reference.frac(rings, u, v, *jac)
    got = area_fraction(("polygon", rings), u, v, *jac)
    assert abs(got - M(want.numerator) / want.denominator) < TOL


@pytest.mark.parametrize("expr, region, pixel", [
    (("union", *[("polygon", [h]) for h in HEXES]), shapely.union_all([shapely.Polygon(h) for h in HEXES]), (0.05, 0.02, SHEARED)),
    (("polygon", GAP), shapely_region(GAP), (0.0, 0.1, MIRRORED)),
    (("difference", ("polygon", [hexagon(0, 0, 0.45)]), ("polygon", [STAR])),
     shapely.Polygon(hexagon(0, 0, 0.45)).difference(shapely.Polygon(STAR)), (0.1, 0.1, ROTATED)),
    (("intersection", ("polygon", [hexagon(0, 0, 0.6)]), HP),
     shapely.Polygon(hexagon(0, 0, 0.6)).intersection(exact.covered_half_plane(0.05, -0.1, 0.3, -1.0)), (0.0, 0.0, SHEARED)),
], ids=["union of hexagons", "gap 1e-6", "difference", "clipped by a half-plane"])
def test_polygon_against_shapely(expr, region, pixel):
    u, v, jac = pixel
    pix = exact.parallelogram(u, v, *jac)
    want = pix.intersection(region).area / pix.area
    assert 0 < want < 1
    assert abs(float(area_fraction(expr, u, v, *jac)) - want) < 1e-12


# ---------------------------------------------------------------------------
# Identities between results, on hard pairs


def random_shape(rng):
    kind = rng.randrange(3)
    if kind == 0:
        return ("disk", rng.uniform(-0.5, 0.5), rng.uniform(-0.5, 0.5), rng.uniform(0.1, 0.6))
    if kind == 1:
        return ("ellipse", rng.uniform(-0.5, 0.5), rng.uniform(-0.5, 0.5), rng.uniform(0.1, 0.7), rng.uniform(0.05, 0.4), rng.uniform(0, 3))
    return ("polygon", [[(rng.uniform(-0.8, 0.8), rng.uniform(-0.8, 0.8)) for _ in range(5)]])


rng = random.Random(7)
PAIRS = [
    ("circle tangent to a polygon edge", ("disk", 0.0, 0.25, 0.25), ("polygon", [[(-0.4, 0.0), (0.4, 0.0), (0.0, -0.4)]])),
    ("hexagons sharing an edge", ("polygon", [HEXES[0]]), ("polygon", [HEXES[1]])),
    ("tangent circles", ("disk", -0.2, 0.0, 0.2), ("disk", 0.15, 0.0, 0.15)),
    ("internally tangent ellipses", ("ellipse", 0.0, 0.0, 0.4, 0.2, 0.3),
     ("ellipse", 0.2 * math.cos(0.3), 0.2 * math.sin(0.3), 0.2, 0.1, 0.3)),
    ("disk through a polygon's vertex", ("disk", 0.0, 0.0, 0.3), ("polygon", [[(0.3, 0.0), (0.6, 0.2), (0.5, -0.3)]])),
    ("ellipses crossing four times", ("ellipse", 0, 0, 0.45, 0.15, 0.0), ("ellipse", 0, 0, 0.45, 0.15, math.pi / 2)),
    ("random 1", random_shape(rng), random_shape(rng)),
    ("random 2", random_shape(rng), random_shape(rng)),
]


@pytest.mark.parametrize("pixel", [(0.0, 0.0, SHEARED), (0.05, -0.02, MIRRORED)], ids=["sheared", "mirrored"])
@pytest.mark.parametrize("a, b", [p[1:] for p in PAIRS], ids=[p[0] for p in PAIRS])
def test_identities(a, b, pixel):
    u, v, jac = pixel

    def f(expr):
        return area_fraction(expr, u, v, *jac)

    fa, fb, union, inter = f(a), f(b), f(("union", a, b)), f(("intersection", a, b))
    assert 0 <= inter <= min(fa, fb) and union > 0
    assert abs(union + inter - fa - fb) < TOL
    assert abs(f(("xor", a, b)) - (union - inter)) < TOL
    assert abs(f(("difference", a, b)) - (fa - inter)) < TOL
    assert abs(f(("complement", a)) - (1 - fa)) < TOL
    assert f(("difference", a, a)) == 0
    assert abs(f(("union", a, a)) - fa) < TOL


# ---------------------------------------------------------------------------
# Tiling: a pixel's fraction is the mean of its four half-size sub-pixels',
# whose events and slabs all differ from the parent's


def aperture(x, y):
    """A disk with a central obscuration, minus three spiders that cross both rims."""
    rims = ("difference", ("disk", x, y, 0.45), ("disk", x + 0.02, y - 0.01, 0.15))
    spiders = ("union", band(x, y, 0.3, 0.03), band(x, y, 0.3 + math.pi / 2, 0.02),
               ("intersection", ("halfplane", x, y + 0.01, 0.1, 1.0), ("halfplane", x, y + 0.04, -0.1, -1.0)))
    return ("difference", rims, spiders)


@pytest.mark.parametrize("expr, pixel", [
    (aperture(0.0, 0.0), (0.0, 0.0, SHEARED)),
    (aperture(0.0, 0.0), (0.03, 0.0, NEARLY_SINGULAR)),
    (aperture(FAR, -FAR), (FAR + 0.01, -FAR, MIRRORED)),
    (("intersection", ("ellipse", 0.05, 0.0, 0.6, 0.25, 0.4), ("polygon", [hexagon(0.1, 0.1, 0.4)])), (0.0, 0.0, ROTATED)),
    (("difference", ("disk", 0.0, 0.0, 1e6), ("polygon", [hexagon(1e6, 0.0, 0.3)])), (1e6 - 0.1, 0.2, SHEARED)),
    (("difference", ("disk", 0.0, 0.0, 0.3), ("disk", 1e-7, 0.0, 0.3)), (0.0, 0.0, SHEARED)),  # two slivers
    # tangent at (0, 0), a corner of every quarter, and both circles' x-extreme
    (("union", ("disk", -0.2, 0.0, 0.2), ("disk", 0.15, 0.0, 0.15)), (0.0, 0.0, SHEARED)),
    (("xor", ("ellipse", 0.0, 0.0, 0.45, 0.15, 0.2), ("ellipse", 0.05, 0.0, 0.4, 0.2, 1.4)), (0.0, 0.0, MIRRORED)),
    (("difference", ("ellipse", 0.0, 0.0, 0.45, 0.2, 0.6), ("disk", 0.2, 0.1, 0.2)), (0.0, 0.0, ROTATED)),
], ids=["aperture", "aperture, nearly singular", "aperture far", "ellipse clipped", "hexagon at the rim of R = 1e6", "slivers",
        "tangent circles", "crossing ellipses", "ellipse minus a disk"])
def test_a_pixel_is_the_mean_of_its_quarters(expr, pixel):
    u, v, (a, b, c, d) = pixel
    whole = area_fraction(expr, u, v, a, b, c, d)
    assert 0 < whole < 1
    # the quarters' centres are exact at 60 digits
    quarters = [area_fraction(expr, u + (M(a) * s + M(b) * t) / 4, v + (M(c) * s + M(d) * t) / 4, a / 2, b / 2, c / 2, d / 2)
                for s in (-1, 1) for t in (-1, 1)]
    assert abs(sum(quarters) / 4 - whole) < TOL


# ---------------------------------------------------------------------------
# Central differences: the lens's area falls at the rate of its chord,
# d(lens)/dd = -2 h, h^2 = r1^2 - ((d^2 + r1^2 - r2^2) / 2d)^2.


def test_central_difference_of_the_lens_is_its_chord():
    r1, r2, dist, step = M(0.3), M(0.25), M(0.25), M("1e-20")

    def lens_area(d):
        return area_fraction(("intersection", ("disk", 0.0, 0.0, r1), ("disk", d, 0.0, r2)), 0.0, 0.0, *SHEARED) * det(SHEARED)

    slope = (lens_area(dist + step) - lens_area(dist - step)) / (2 * step)
    chord = 2 * mp.sqrt(r1**2 - ((dist**2 + r1**2 - r2**2) / (2 * dist)) ** 2)
    # error: step^2 times the third derivative, plus 1e-50 / step
    assert abs(slope + chord) < mp.mpf("1e-28")


@pytest.mark.parametrize("expr", [("hexagon", 0.0), ("difference", ("disk", 0, 0, 1)), ("complement", HP, HP), ("union",)])
def test_bad_expressions(expr):
    with pytest.raises(ValueError):
        area_fraction(expr, 0.0, 0.0, *SQUARE)
