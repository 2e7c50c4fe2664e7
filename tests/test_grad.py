"""Exact derivatives of coverage: against central differences of the 50-digit reference, identities, fits, forms.

The oracle is tests/exact_shapes.py (vertical slabs in the world frame, an
analytic function of its inputs between degenerate configurations): its
central difference with a step of 1e-20, at 50 digits, has a truncation
error of h^2 f''' / 6 and a rounding error of 1e-50 / h, both below 1e-28
of a derivative's size unless a pixel lies within 1e-9 of a degeneracy,
which the chosen pixels do not. The kernel's own error is rounding: a few
units of 2^-53 per piece and pixel of the quantities it integrates (the
pixel-frame ends of each piece, the rims' roots in double-double), times
the velocity's lever arm; 1e-9 of the derivative's scale (the largest
boundary speed in the pixel times its perimeter over its area) leaves a
wide margin, and the pixels 500 times longer than wide measure below 1e-11.
"""

import math
import zlib

import mpmath
import numpy as np
import pytest

import fenwok
from exact_shapes import area_fraction
from fenwok import Band, Disk, Ellipse, HalfPlane, PixelGrid, Polygon, RegularPolygon, shapes, union
from shape_cases import CASES, JACOBIANS, expr, hexagons, pixels_near_boundaries, shared_hexagons

WHOLE = ["shift_u", "shift_v", "rotation", "log_scale"]
STEP = mpmath.mpf("1e-20")


# ---------------------------------------------------------------------------
# The oracle's expression of a shape with its parameters moved


def _moved_vertices(p, moves, mpf):
    """A band's or a regular polygon's vertices (doubles, exactly) plus their exact motion under `moves`."""
    if isinstance(p, RegularPolygon):
        def ring(q):
            return [(q["uc"] + q["radius"] * mpmath.cos(q["angle"] + 2 * mpmath.pi * k / p.n),
                     q["vc"] + q["radius"] * mpmath.sin(q["angle"] + 2 * mpmath.pi * k / p.n)) for k in range(p.n)]  # fmt: skip
    else:
        def ring(q):
            du, dv = q["u2"] - q["u1"], q["v2"] - q["v1"]
            length = mpmath.hypot(du, dv)
            hu, hv = -dv / length * (q["width"] / 2), du / length * (q["width"] / 2)
            return [(q["u1"] - hu, q["v1"] - hv), (q["u2"] - hu, q["v2"] - hv), (q["u2"] + hu, q["v2"] + hv), (q["u1"] + hu, q["v1"] + hv)]

    base = {f: mpf(getattr(p, f)) for f in p._params}
    moved = {f: x + moves.get(f"{p.name}.{f}", 0) for f, x in base.items()} if p.name else base
    if moved == base:
        return [(mpf(x), mpf(y)) for x, y in p.rings[0]]
    return [(mpf(x) + (a1 - a0), mpf(y) + (b1 - b0)) for (x, y), (a0, b0), (a1, b1) in zip(p.rings[0], ring(base), ring(moved))]


def mp_expr(shape, moves=None, about=(0.0, 0.0)):
    """The 50-digit oracle's expression of a fenwok shape, parameters moved by `moves` (name: mpf step).

    A polygon's vertex moves as ("name.vertices", j, axis): step. The
    whole shape's shift, rotation and log-scale act about `about`.
    """
    moves = moves or {}
    mpf = mpmath.mpf
    with mpmath.workdps(80):
        cu, cv = mpf(about[0]), mpf(about[1])
        th, k = moves.get("rotation", mpf(0)), mpmath.exp(moves.get("log_scale", mpf(0)))
        c, s = mpmath.cos(th), mpmath.sin(th)
        su, sv = moves.get("shift_u", 0), moves.get("shift_v", 0)

        def point(u, v):
            du, dv = (u - cu) * k, (v - cv) * k
            return cu + c * du - s * dv + su, cv + s * du + c * dv + sv

        def leaf(p):
            q = {f: mpf(getattr(p, f)) + (moves.get(f"{p.name}.{f}", 0) if p.name else 0) for f in p._params if f != "vertices"}
            if isinstance(p, Disk):
                return ("disk", *point(q["uc"], q["vc"]), q["radius"] * k)
            if isinstance(p, Ellipse):
                return ("ellipse", *point(q["uc"], q["vc"]), q["a"] * k, q["b"] * k, q["angle"] + th)
            if isinstance(p, HalfPlane):
                return ("halfplane", *point(q["u0"], q["v0"]), c * q["nu"] - s * q["nv"], s * q["nu"] + c * q["nv"])
            if isinstance(p, (Band, RegularPolygon)):
                return ("polygon", [[point(x, y) for x, y in _moved_vertices(p, moves, mpf)]] if p.rings else [])
            rings, j = [], 0
            for ring in p.rings:
                out = []
                for x, y in ring:
                    x, y = mpf(x), mpf(y)
                    x += moves.get((f"{p.name}.vertices", j, 0), 0)
                    y += moves.get((f"{p.name}.vertices", j, 1), 0)
                    out.append(point(x, y))
                    j += 1
                rings.append(out)
            return ("polygon", rings)

        return expr(shape, leaf)


def rows(shape, vertices=2):
    """Every scalar parameter of a shape, as (name for coverage_grad, key of its step): a polygon's first vertices."""
    out = [(w, w) for w in WHOLE]
    for name, value in shape.parameters.items():
        if name.endswith(".vertices"):
            out += [(name, (name, j, axis)) for j in range(min(vertices, len(value))) for axis in (0, 1)]
        else:
            out.append((name, name))
    return out


def names_of(table):
    return list(dict.fromkeys(n for n, _ in table))


def row_index(shape, table):
    """Row of each entry of the table in coverage_grad's output (a polygon's vertices are 2N rows)."""
    start, at = {}, 0
    for n in names_of(table):
        start[n] = at
        value = shape.parameters.get(n)
        at += 2 * len(value) if n.endswith(".vertices") else 1
    return [start[n] + (2 * key[1] + key[2] if isinstance(key, tuple) else 0) for n, key in table]


def central(shape, key, u, v, jac, about):
    e1 = mp_expr(shape, {key: STEP}, about)
    e0 = mp_expr(shape, {key: -STEP}, about)
    with mpmath.workdps(50):
        return (area_fraction(e1, u, v, *jac) - area_fraction(e0, u, v, *jac)) / (2 * STEP)


def scale(shape, key, u, v, jac, about):
    """A bound of the derivative's size: the largest speed of a boundary point in the pixel, times perimeter over area."""
    a, b, c, d = jac
    per_area = 2 * (math.hypot(a, c) + math.hypot(b, d)) / abs(a * d - b * c)
    diam = math.hypot(abs(a) + abs(b), abs(c) + abs(d))
    name = key if isinstance(key, str) else key[0]
    lever = 1.0
    if name in ("rotation", "log_scale"):
        lever = math.hypot(u - about[0], v - about[1]) + diam
    elif "." in name:
        p = shapes.named(shape)[name.rpartition(".")[0]]
        field = name.rpartition(".")[2]
        if field == "angle" or field in ("nu", "nv"):
            cu, cv = (p.u0, p.v0) if isinstance(p, HalfPlane) else (p.uc, p.vc)
            lever = math.hypot(u - cu, v - cv) + diam
            if isinstance(p, HalfPlane):
                lever /= math.hypot(p.nu, p.nv)
        elif isinstance(p, Band):
            lever = 1.0 + p.width / math.hypot(p.u2 - p.u1, p.v2 - p.v1)
    return lever * per_area


# ---------------------------------------------------------------------------
# Against the reference


def named(shape, prefix="p"):
    """The shape with every primitive named prefix0, prefix1, ... in order of appearance."""
    prims = shapes.primitives(shape)
    new = {id(p): _renamed(p, f"{prefix}{k}") for k, p in enumerate(prims)}
    return shapes._fold(shape, lambda p: new[id(p)], lambda node, parts: node._rebuild(parts))


def _renamed(p, name):
    if isinstance(p, Polygon):
        return Polygon(p.rings, name=name)
    if isinstance(p, RegularPolygon):
        return RegularPolygon(p.uc, p.vc, p.radius, p.n, p.angle, name=name)
    return type(p)(*(getattr(p, f) for f in p._fields), name=name)


PRIMITIVES = [
    ("disk", Disk(0.3, -0.2, 3.7, name="d")),
    ("ellipse", Ellipse(0.2, -0.1, 4.0, 2.2, 0.6, name="e")),
    ("half-plane in a disk", HalfPlane(0.4, -0.3, 0.6, 0.8, name="h") & Disk(0, 0, 4, name="d")),
    ("polygon with a hole", Polygon([[(-3.0, -2.5), (3.5, -2.0), (1.0, 0.5), (3.0, 3.0), (-2.5, 2.0)], [(-1.0, -1.0), (0.5, -0.8), (-0.5, 0.7)]], name="g")),
    ("band", Band(-3.0, -1.0, 2.5, 2.0, 0.9, name="b")),
    ("regular polygon", RegularPolygon(0.1, 0.2, 3.5, 7, 0.3, name="r")),
]
COMPOSED = [
    ("pupil", named(Disk(0.1, 0.05, 6.0) - Disk(0.1, 0.05, 1.8) - union(*[Band(0.1, 0.05, 0.1 + 7.8 * math.cos(a), 0.05 + 7.8 * math.sin(a), 0.35) for a in (0.3, 2.4, 4.5)]))),
    ("ellipse clipped by a pentagon", named(Ellipse(0.2, -0.1, 5.0, 2.5, 0.6) & RegularPolygon(0.0, 0.0, 4.0, 5, 0.2))),
    ("overlapping disks", named(Disk(0, 0, 3) | Disk(2.2, 0.7, 2.5) | Disk(-1, 2.5, 1.5))),
    ("symmetric difference", named(Ellipse(0, 0, 3, 1.5, 0.3) ^ Disk(0.5, 0.2, 2.0))),
    ("half-planes and a complement", named((HalfPlane(0.1, 0.2, 0.6, 0.8) & Disk(0, 0, 3)) | ~Disk(0, 0, 4.5))),
    ("gapped hexagons", named(union(*hexagons(1, 1.5, 0.2)))),
    ("shared hexagons (whole shape)", union(*shared_hexagons(1, 1.5))),
]
ABOUT = (0.7, -0.4)


def check_against_reference(shape, u, v, jac, grads, table, about):
    """jac: one Jacobian, or four arrays of one per pixel."""
    for (name, key), k in zip(table, row_index(shape, table)):
        for p in range(len(u)):
            jp = tuple(float(np.broadcast_to(j, np.shape(u))[p]) for j in jac)
            want = central(shape, key, u[p], v[p], jp, about)
            err = abs(float(want) - grads[k][p])
            assert err <= 1e-9 * scale(shape, key, u[p], v[p], jp, about), (name, key, p, float(want), grads[k][p])


@pytest.mark.parametrize("name, shape", PRIMITIVES + COMPOSED, ids=[n for n, _ in PRIMITIVES + COMPOSED])
def test_derivatives_match_central_differences_of_the_reference(name, shape):
    # Pixels of their own, each Jacobian one of the hard ones distorted by up to 10%.
    rng = np.random.default_rng(zlib.crc32(name.encode()))
    jname, jac = JACOBIANS[len(name) % len(JACOBIANS)]
    u, v = pixels_near_boundaries(shape, jac, 3, rng)
    each = tuple(j * (1 + rng.uniform(-0.1, 0.1, len(u))) for j in jac)
    table = rows(shape, vertices=1)
    frac, grads = fenwok.coverage_grad(shape, names_of(table), u, v, *each, about=ABOUT)
    assert np.array_equal(frac, fenwok.coverage(shape, u, v, *each))
    check_against_reference(shape, u, v, each, grads, table, ABOUT)


@pytest.mark.parametrize("name, shape", CASES, ids=[n for n, _ in CASES])
def test_the_hard_cases_move_as_a_whole_as_the_reference_does(name, shape):
    # Tangent and touching shapes, gaps of 1e-6, slivers, identical operands:
    # the whole shape's motion is differentiable wherever no boundary runs
    # along a pixel's side.
    rng = np.random.default_rng(zlib.crc32(name.encode()))
    jname, jac = JACOBIANS[len(name) % len(JACOBIANS)]
    u, v = pixels_near_boundaries(shape, jac, 2, rng)
    table = [(w, w) for w in WHOLE]
    _, grads = fenwok.coverage_grad(shape, WHOLE, u, v, *jac, about=ABOUT)
    check_against_reference(shape, u, v, jac, grads, table, ABOUT)


def test_affine_grid_matches_the_reference_on_its_exact_centres():
    shape, jac = COMPOSED[0][1], JACOBIANS[0][1]
    a, b, c, d = jac
    grid = PixelGrid((3, 3), origin=(4.3, 3.9), jacobian=((a, b), (c, d)))  # across both rims and a spider
    table = rows(shape)
    _, grads = grid.coverage_grad(shape, names_of(table), about=ABOUT)
    with mpmath.workdps(80):
        u0, v0 = mpmath.mpf(4.3), mpmath.mpf(3.9)
        centres = [(u0 + a * j + b * i, v0 + c * j + d * i) for i in range(3) for j in range(3)]
    us, vs = [p[0] for p in centres], [p[1] for p in centres]
    check_against_reference(shape, us, vs, jac, grads.reshape(len(grads), -1), table, ABOUT)


# Crossing points and vertices exactly on a pixel's corner, where the
# pieces of neighbouring pixels meet: the coverage is differentiable there
# and the pixels share the point without losing or doubling a piece.
CORNER = [
    ("vertex on a corner", Polygon([(0.0, 0.0), (3.25, 0.5), (1.0, 2.75)], name="g"), (0.0, 0.0)),
    ("two rims crossing on a corner", Disk(0.0, 0.0, 2.5, name="a") | Disk(4.0, 0.0, 2.5, name="b"), (2.0, 1.5)),
    ("a rim and an edge crossing on a corner", Disk(0.0, 0.0, 5.0, name="a") - HalfPlane(3.0, 4.0, -1.0, -0.375, name="h"), (3.0, 4.0)),
]


@pytest.mark.parametrize("name, shape, corner", CORNER, ids=[c[0] for c in CORNER])
def test_crossing_points_on_a_pixel_corner(name, shape, corner):
    jac = (1.0, 0.0, 0.0, 1.0)
    # The four pixels around the corner, on an affine grid and on pixels of their own.
    grid = PixelGrid((2, 2), origin=(corner[0] - 0.5, corner[1] - 0.5))
    table = rows(shape)
    _, g = grid.coverage_grad(shape, names_of(table), about=ABOUT)
    _, h = fenwok.coverage_grad(shape, names_of(table), grid.u, grid.v, *jac, about=ABOUT)
    np.testing.assert_allclose(h, g, rtol=0, atol=1e-12)
    check_against_reference(shape, grid.u.ravel(), grid.v.ravel(), jac, g.reshape(len(g), -1), table, ABOUT)


# Where the two paths could part: each found by the fuzz harness
# (fuzz/seeds.py), the affine grid against its pixels given one by one.
TWO_PATHS = [
    # A line tangent to a circle given as an ellipse, and one within 1e-30 of
    # tangent: crossings in doubles split off an arc of some 2^-26 of the rim,
    # on whichever side the rounding put its point.
    ("line tangent to a rim", ((3, 8), (1.5, 3.9375), ((3.9375, 3.9375), (3.9375, 0.0))),
     Ellipse(3.9375, 3.9375, 3.9375, 3.9375, -2.1875, name="e") | HalfPlane(0.0, 0.0, 1.0, 0.0, name="h")),
    ("line nearly tangent to a rim", ((5, 3), (0.5, -0.5), ((1.25, 3.9375), (3.9375, 3.9375))),
     Ellipse(5.0, 0.0, 3.9375, 3.9375, -0.375, name="e") | HalfPlane(3.9375, 3.9375, -1.2683645906107077e-30, -0.4375, name="h")),
    # A rim that touches the pixels' box at its top: the arc's midpoint lies
    # on the box's side, within rounding of either side of it.
    ("rim touching the pixels' box", ((2, 1), (-0.625, -0.625), ((-0.625, 1e-9), (-0.625, -0.625))),
     Ellipse(-0.625, -0.625, 0.625, 0.625, -0.625, name="e")),
    # A line through the height of a polygon's lowest vertex, which lies left
    # of the pixels' box: the leftward ray from the line's points passes
    # through the vertex, between two edges outside the box.
    ("ray through a vertex outside the pixels", ((5, 4), (2.0, 0.0), ((1.0, 0.75), (0.75, 0.75))),
     HalfPlane(3.9375, 3.9375, 0.6875, -0.375, name="h") | HalfPlane(-0.375, -1.25, -0.375, 0.0, name="k")
     | Polygon([[(-3.75, 3.9375), (3.9375, 3.875), (-0.375, -0.375)], [(1.0, 3.875), (3.9375, 0.0), (0.0, 0.0)]], name="g")),
    # An edge exactly on the line between two rows of pixels, on a grid whose
    # inverse Jacobian rounds: it counts in the row above on both paths.
    ("edge on the side between two rows", ((4, 6), (0.1875, -0.5), ((1.0, 0.5), (0.1875, -0.125))),
     Polygon([(1.9375, -0.5), (3.9375, -0.125), (3.0, 3.0)], name="g")),
    # An edge 2^-53 below the side between two rows: the pixel frame of the
    # grid rounds it onto the side, whose pixel is the one above.
    ("edge a rounding below a row's side", ((4, 4), (-0.5, -0.5), ((1.0, 0.0), (0.0, 1.0))),
     Polygon([(1.0, 0.0), (2.0, 0.0), (2.0, 1.0 - 2.0**-53), (1.0, 1.0 - 2.0**-53)], name="g")),
    # A circle given as an ellipse whose top touches the side between two
    # rows: its roots there cut sub-arcs that rounding put on either side.
    ("rim touching a row's side", ((5, 5), (0.0, 0.0), ((-1.0, 0.0), (0.0, 1.0))), Ellipse(-2.0, 1.5, 2.0, 2.0, 1.0 / 3.0, name="e")),
    # A line across the side between two columns at an angle of 4e-16 (a
    # shear rounded off a Jacobian): where it crosses, within the rounding
    # of the pixel frame, decides how much of it each column gets.
    ("line across a column's side at 4e-16", ((4, 3), (0.5625, -1.625), ((-1.125, -3.9880951405449095e-16), (3.3125, 3.875))),
     Disk(-1.5, 0.0, 1.4375, name="d") | HalfPlane(0.0, 3.9375, 3.9375, 0.0, name="h")),
]


@pytest.mark.parametrize("name, grid, shape", TWO_PATHS, ids=[c[0] for c in TWO_PATHS])
def test_the_affine_grid_and_its_pixels_one_by_one_agree(name, grid, shape):
    shape_, origin, jacobian = grid
    grid = PixelGrid(shape_, origin=origin, jacobian=jacobian)
    table = rows(shape)
    _, g = grid.coverage_grad(shape, names_of(table), about=ABOUT)
    _, h = fenwok.coverage_grad(shape, names_of(table), grid.u, grid.v, grid.dudx, grid.dudy, grid.dvdx, grid.dvdy, about=ABOUT)
    for k, (n, key) in enumerate(table):
        for p, (u, v) in enumerate(zip(grid.u.ravel(), grid.v.ravel())):
            tol = 1e-12 * scale(shape, key, u, v, (grid.dudx.flat[p], grid.dudy.flat[p], grid.dvdx.flat[p], grid.dvdy.flat[p]), ABOUT)
            assert abs(g[k].flat[p] - h[k].flat[p]) <= tol, (n, p, g[k].flat[p], h[k].flat[p])


# ---------------------------------------------------------------------------
# One-sided derivatives where the coverage has none


def forward(shape, key, u, v, jac, sign=1):
    """The reference's one-sided difference for the parameter moving by sign * STEP."""
    e1 = mp_expr(shape, {key: sign * STEP})
    with mpmath.workdps(50):
        return (area_fraction(e1, u, v, *jac) - area_fraction(mp_expr(shape), u, v, *jac)) / (sign * STEP)


def test_a_boundary_along_a_pixel_side_counts_in_the_pixel_it_moves_into():
    # The line u = 0 between the pixel columns centred at -0.5 and 0.5: moving
    # it to +u (u0 growing) carries it into the right column, which alone
    # gets the derivative, that of the right-hand difference.
    grid = PixelGrid((2, 2), origin=(-0.5, 0.25))
    shape = HalfPlane(0.0, 0.0, -1.0, 0.0, name="h") & Disk(0.0, 0.3, 5.0)
    _, g = grid.coverage_grad(shape, ["h.u0", "shift_u"])
    for k, (u, v) in enumerate(zip(grid.u.ravel(), grid.v.ravel())):
        want = float(forward(shape, "h.u0", u, v, (1.0, 0.0, 0.0, 1.0)))
        assert g[0].ravel()[k] == pytest.approx(want, abs=1e-12)
        assert g[1].ravel()[k] == pytest.approx(want, abs=1e-12)
    assert g[0][:, 1].tolist() == [1.0, 1.0] and g[0][:, 0].tolist() == [0.0, 0.0]


def test_boundaries_running_along_each_other():
    """The whole shape's parameters move them together (exact); a primitive's own give the difference for its outward motion."""
    jac = (0.9, 0.35, -0.15, 1.05)
    rng = np.random.default_rng(7)
    square = [(0.0, 0.0), (1.0, 0.0), (1.0, 1.0), (0.0, 1.0)]
    cases = [
        # A | A: growing either uncovers a ring; A - A: growing a does, growing b nothing.
        (Disk(0.2, 0.1, 3.0, name="a") | Disk(0.2, 0.1, 3.0, name="b"), ["a.radius", "b.radius"]),
        (Disk(0.2, 0.1, 3.0, name="a") - Disk(0.2, 0.1, 3.0, name="b"), ["a.radius", "b.radius"]),
        # Squares sharing a side: s's vertex (1, 0) tilts the side outward (under t)
        # moving to +u, and t's vertex (1, 0) moving to -u.
        (Polygon(square, name="s") | Polygon([(x + 1.0, y) for x, y in square], name="t"), [("s.vertices", 1, 0), ("t.vertices", 0, 0)]),
    ]
    outward = {("t.vertices", 0, 0): -1}
    for shape, own in cases:
        u, v = pixels_near_boundaries(shape, jac, 4, rng)
        table = [(w, w) for w in WHOLE] + [(k if isinstance(k, str) else k[0], k) for k in own]
        _, grads = fenwok.coverage_grad(shape, names_of(table), u, v, *jac)
        check_against_reference(shape, u, v, jac, grads, table[:4], (0.0, 0.0))
        for (name, key), k in zip(table[4:], row_index(shape, table)[4:]):
            for p in range(len(u)):
                want = forward(shape, key, u[p], v[p], jac, outward.get(key, 1))
                assert grads[k][p] == pytest.approx(float(want), abs=1e-9 * scale(shape, key, u[p], v[p], jac, (0, 0)))


# ---------------------------------------------------------------------------
# Identities over a grid that holds the shape


INSIDE = [
    ("pupil", COMPOSED[0][1]),
    ("ellipse clipped by a pentagon", COMPOSED[1][1]),
    ("shared hexagons", COMPOSED[-1][1]),
    ("polygon with a hole", PRIMITIVES[3][1]),
    ("band", PRIMITIVES[4][1]),
]


@pytest.mark.parametrize("name, shape", INSIDE, ids=[n for n, _ in INSIDE])
@pytest.mark.parametrize("jname, jac", [JACOBIANS[k] for k in (0, 1, 3)], ids=[JACOBIANS[k][0] for k in (0, 1, 3)])
def test_sums_over_the_grid(name, shape, jname, jac):
    # A grid of pixels about a tenth of the shape's size, holding it whole.
    a, b, c, d = jac
    k = 0.4 / max(math.hypot(a, c), math.hypot(b, d))
    J = np.array([[a, b], [c, d]]) * k
    n = 60
    grid = PixelGrid((n, n), origin=tuple(-(J @ (np.array([n, n]) / 2 - 0.5)) + [0.1, -0.2]), jacobian=J)
    frac, g = grid.coverage_grad(shape, WHOLE, about=(1.3, -0.7), sparse=True)
    assert frac[0].sum() == frac[-1].sum() == frac[:, 0].sum() == frac[:, -1].sum() == 0.0, "the grid must hold the shape"
    det = abs(np.linalg.det(J))
    su, sv, rot, grow = (math.fsum((g[[r]].data * det).tolist()) for r in range(4))
    size = math.fsum(np.abs(g[[0]].data * det).tolist()) + math.fsum(np.abs(g[[1]].data * det).tolist())  # about the perimeter
    assert abs(su) <= 1e-12 * size and abs(sv) <= 1e-12 * size
    assert abs(rot) <= 1e-12 * size * 10
    assert grow == pytest.approx(2 * shape.area, rel=1e-12)


def test_a_disks_radius_derivative_sums_to_its_perimeter():
    grid = PixelGrid((40, 40), origin=(-9.7, -9.3), jacobian=((0.5, 0.1), (-0.05, 0.45)))
    _, g = grid.coverage_grad(Disk(0.3, -0.2, 7.3, name="d"), ["d.radius"])
    assert math.fsum((g[0] * abs(grid.det)).ravel().tolist()) == pytest.approx(2 * math.pi * 7.3, rel=1e-12)


# ---------------------------------------------------------------------------
# Fitting a pupil's pose with these derivatives as the Jacobian


def test_least_squares_recovers_a_pupils_shift_rotation_and_scale():
    least_squares = pytest.importorskip("scipy.optimize").least_squares
    a, b, c, d = 0.9, 0.25, -0.1, 1.05
    grid = PixelGrid((64, 64), origin=(-30.0, -33.0), jacobian=((a, b), (c, d)))
    centre = (0.3, -0.4)
    pupil = Disk(*centre, 22.0) - Disk(*centre, 7.0) - union(*[Band(*centre, centre[0] + 30 * math.cos(t), centre[1] + 30 * math.sin(t), 1.2) for t in (0.4, 2.3, 4.4)])

    def posed(x):
        su, sv, rot, ls = x
        return pupil.scaled(math.exp(ls), about=centre).rotated(rot, about=centre).shifted(su, sv)

    truth = np.array([0.731, -0.412, 0.0231, 0.0173])
    rng = np.random.default_rng(3)
    image = grid.coverage(posed(truth)) + rng.normal(0.0, 1e-3, grid.shape)

    def jacobian(x):
        # Rotation and scale after the shift act about the shifted centre.
        _, g = grid.coverage_grad(posed(x), WHOLE, about=(centre[0] + x[0], centre[1] + x[1]))
        return g.reshape(4, -1).T

    fit = least_squares(lambda x: (grid.coverage(posed(x)) - image).ravel(), np.zeros(4), jac=jacobian, method="lm")
    err = fit.x - truth
    J = np.array([[a, b], [c, d]])
    shift_px = np.linalg.solve(J, err[:2])
    reach_px = 30 / min(np.linalg.svd(J)[1])  # the farthest boundary, in pixels
    assert np.hypot(*shift_px) < 1e-3
    assert abs(err[2]) * reach_px < 1e-3 and abs(err[3]) * reach_px < 1e-3
    assert fit.nfev < 20


# ---------------------------------------------------------------------------
# Forms: dense and sparse, the two paths, workers, what boundaries do not cross


PUPIL = COMPOSED[0][1]
GRID = PixelGrid((90, 80), origin=(-9.3, -8.1), jacobian=((0.23, 0.05), (-0.03, 0.2)))
TABLE = rows(PUPIL, vertices=0)


def test_sparse_holds_the_dense_rows_and_only_pixels_a_boundary_crosses():
    frac, dense = GRID.coverage_grad(PUPIL, names_of(TABLE), about=ABOUT)
    frac2, sparse = GRID.coverage_grad(PUPIL, names_of(TABLE), about=ABOUT, sparse=True)
    assert np.array_equal(frac, frac2) and np.array_equal(frac, GRID.coverage(PUPIL))
    assert sparse.shape == (len(dense), frac.size)
    assert np.array_equal(sparse.toarray(), dense.reshape(len(dense), -1))
    # Canonical as it says it is: each row's pixels ascending, none twice.
    assert sparse.has_canonical_format
    assert all((np.diff(sparse.indices[a:b]) > 0).all() for a, b in zip(sparse.indptr[:-1], sparse.indptr[1:]))
    # The rows of the whole shape store exactly the pixels that boundaries cross.
    crossed = np.flatnonzero((frac > 0) & (frac < 1))
    assert np.array_equal(sparse[[0]].indices, crossed)
    # A primitive's rows store the pixels its own boundary crosses, and 0 elsewhere.
    rim = np.flatnonzero(dense[names_of(TABLE).index("p0.radius")].ravel())
    assert set(rim) <= set(crossed) and 0 < len(rim) < len(crossed)


def test_the_array_form_agrees_with_the_affine_grid():
    _, affine = GRID.coverage_grad(PUPIL, names_of(TABLE), about=ABOUT)
    per = PixelGrid(GRID.shape, centres=(GRID.u, GRID.v), jacobian=((GRID.dudx, GRID.dudy), (GRID.dvdx, GRID.dvdy)))
    _, own = per.coverage_grad(PUPIL, names_of(TABLE), about=ABOUT)
    _, flat = fenwok.coverage_grad(PUPIL, names_of(TABLE), GRID.u.ravel(), GRID.v.ravel(), 0.23, 0.05, -0.03, 0.2, about=ABOUT)
    s = 1e-12 * 20 / abs(GRID.det[0, 0])  # rounding of the centres times the lever arm, over the pixel's area
    np.testing.assert_allclose(own, affine, rtol=0, atol=s)
    np.testing.assert_allclose(flat.reshape(own.shape), own, rtol=0, atol=s)


@pytest.mark.parametrize("sparse", [False, True])
def test_every_worker_count_gives_the_same_bits(sparse):
    per = PixelGrid(GRID.shape, centres=(GRID.u, GRID.v), jacobian=((GRID.dudx, GRID.dudy), (GRID.dvdx, GRID.dvdy)))
    for grid in (GRID, per):
        base = grid.coverage_grad(PUPIL, names_of(TABLE), about=ABOUT, sparse=sparse, workers=1)[1]
        for w in (2, 3, 8):
            got = grid.coverage_grad(PUPIL, names_of(TABLE), about=ABOUT, sparse=sparse, workers=w)[1]
            if sparse:
                assert all(np.array_equal(getattr(got, k), getattr(base, k)) for k in ("indptr", "indices", "data"))
            else:
                assert np.array_equal(got.view(np.int64), base.view(np.int64))


def test_pixels_without_boundaries_non_finite_or_of_zero_area_get_zero():
    shape = Disk(0.0, 0.0, 2.0, name="d")
    u = np.array([0.0, 5.0, 1.9, np.nan, 1.9, 2.0])
    v = np.array([0.0, 5.0, 0.2, 0.0, 0.2, 0.0])
    a = np.array([0.5, 0.5, 0.5, 0.5, np.inf, 0.0])
    frac, g = fenwok.coverage_grad(shape, ["d.radius", "shift_u"], u, v, a, 0.0, 0.0, 0.5)
    assert g[:, [0, 1, 3, 4, 5]].tolist() == [[0.0] * 5] * 2
    assert g[0, 2] > 0 and g[1, 2] > 0
    # A shape and a grid that do not meet, and no parameters at all.
    _, g = GRID.coverage_grad(Disk(100.0, 0.0, 1.0, name="d"), ["d.radius"], sparse=True)
    assert g.nnz == 0 and g.shape == (1, GRID.u.size)
    assert GRID.coverage_grad(PUPIL, [])[1].shape == (0, *GRID.shape)


# ---------------------------------------------------------------------------
# Names and values


def test_parameters_and_replace_address_named_primitives_through_transforms_and_compositions():
    rim, tri = Disk(0.0, 0.0, 1.0, name="rim"), Polygon([(0.0, 0.0), (1.0, 0.0), (0.0, 1.0)], name="tri")
    shape = (rim - tri | Band(0, 0, 1, 1, 0.1, name="b") | RegularPolygon(3, 3, 1, 6, name="hex")).rotated(0.5, about=(1.0, 0.0)).shifted(2.0, 0.0)
    p = shape.parameters
    assert list(p) == ["rim.uc", "rim.vc", "rim.radius", "tri.vertices", "b.u1", "b.v1", "b.u2", "b.v2", "b.width",
                       "hex.uc", "hex.vc", "hex.radius", "hex.angle"]  # fmt: skip
    assert p["rim.uc"] == pytest.approx(2.0 + 1.0 - math.cos(0.5)) and p["hex.angle"] == 0.5
    assert p["tri.vertices"].shape == (3, 2)
    new = shape.replace({"rim.radius": 2.0, "tri.vertices": p["tri.vertices"] * 2, "hex.angle": 0.25})
    assert new.parameters["rim.radius"] == 2.0 and shape.parameters["rim.radius"] == 1.0
    assert np.array_equal(new.parameters["tri.vertices"], p["tri.vertices"] * 2)
    assert repr(new).count("name=") == 4
    _, g = fenwok.coverage_grad(new, ["tri.vertices", "hex.angle"], 0.0, 0.0, 1.0, 0.0, 0.0, 1.0)
    assert g.shape == (7,)


@pytest.mark.parametrize(
    "call, error, match",
    [
        (lambda: GRID.coverage_grad(PUPIL, ["p0.radius", "p9.radius", "rim.x"]), ValueError, r"'p9.radius', 'rim.x'"),
        (lambda: GRID.coverage_grad(PUPIL, ["shift_u", "shift_u"]), ValueError, "'shift_u' is asked for twice"),
        (lambda: GRID.coverage_grad(PUPIL, ["p0.n"]), ValueError, "p0.n"),
        (lambda: GRID.coverage_grad(PUPIL, "shift_u"), TypeError, "params"),
        (lambda: GRID.coverage_grad(PUPIL, [3]), TypeError, "names must be str"),
        (lambda: GRID.coverage_grad("disk", ["shift_u"]), TypeError, "shape"),
        (lambda: GRID.coverage_grad(PUPIL, ["rotation"], about=(0.0, math.nan)), ValueError, r"about\[1\]"),
        (lambda: fenwok.coverage_grad(PUPIL, ["shift_u"], [0.0, 1.0], [0.0, 1.0, 2.0], 1.0, 0.0, 0.0, 1.0), ValueError, "v of shape"),
        (lambda: Disk(0, 0, 1, name="a") | Disk(1, 0, 1, name="a"), None, None),
        (lambda: (Disk(0, 0, 1, name="a") | Disk(1, 0, 1, name="a")).parameters, ValueError, "two primitives of the shape are named 'a'"),
        (lambda: PUPIL.replace({"p0.radius": -1.0}), ValueError, "radius"),
        (lambda: PUPIL.replace({"p0.vc0": 1.0}), ValueError, "'p0.vc0'"),
        (lambda: Polygon([(0.0, 0.0), (1.0, 0.0), (0.0, 1.0)], name="t").replace({"t.vertices": np.zeros((4, 2))}), ValueError, r"\(3, 2\)"),
    ],
)
def test_errors_name_the_parameter(call, error, match):
    if error is None:
        call()
        return
    with pytest.raises(error, match=match):
        call()


# ---------------------------------------------------------------------------
# PyTorch


def test_torch_backward_is_these_derivatives():
    torch = pytest.importorskip("torch")
    import fenwok.torch as ft

    shape = Disk(0.1, -0.2, 2.6, name="rim") - Polygon([(-0.5, -0.4), (0.7, -0.3), (0.2, 0.6)], name="tri")
    grid = PixelGrid((14, 13), origin=(-3.1, -2.9), jacobian=((0.45, 0.1), (-0.05, 0.5)))
    r = torch.tensor(2.6, dtype=torch.float64, requires_grad=True)
    uc = torch.tensor(0.1, dtype=torch.float64, requires_grad=True)
    tri = torch.tensor(shape.parameters["tri.vertices"], requires_grad=True)
    f = lambda r, uc, tri: ft.coverage(shape, grid, {"rim.radius": r, "rim.uc": uc, "tri.vertices": tri})  # noqa: E731
    assert np.array_equal(f(r, uc, tri).detach().numpy(), grid.coverage(shape))
    assert torch.autograd.gradcheck(f, (r, uc, tri), eps=1e-6, atol=1e-6, rtol=1e-4)
    loss = (f(r, uc, tri) ** 2).sum()
    loss.backward()
    _, g = grid.coverage_grad(shape, ["rim.radius"])
    assert r.grad.item() == pytest.approx(float((2 * grid.coverage(shape) * g[0]).sum()), rel=1e-12)


def test_importing_fenwok_does_not_import_torch():
    import os
    import subprocess
    import sys

    code = "import sys, fenwok; fenwok.PixelGrid((2, 2)).coverage_grad(fenwok.Disk(0, 0, 1), ['shift_u']); print('torch' in sys.modules)"
    env = {**os.environ, "PYTHONPATH": os.pathsep.join(p for p in sys.path if p)}
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env)
    assert done.stdout.strip() == "False", done.stderr
