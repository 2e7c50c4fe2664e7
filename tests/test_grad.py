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
from shape_cases import JACOBIANS, hexagons, pixels_near_boundaries, shared_hexagons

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

        def walk(node):
            if isinstance(node, shapes.Primitive):
                return leaf(node)
            if isinstance(node, shapes._Union):
                return ("union", *map(walk, node.parts))
            if isinstance(node, shapes._Intersection):
                return ("intersection", *map(walk, node.parts))
            if isinstance(node, shapes._Difference):
                return ("difference", *map(walk, node._children))
            if isinstance(node, shapes._SymmetricDifference):
                return ("xor", *map(walk, node._children))
            return ("complement", walk(node._inner))

        return walk(shape)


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
    for (name, key), k in zip(table, row_index(shape, table)):
        for p in range(len(u)):
            want = central(shape, key, u[p], v[p], jac, about)
            err = abs(float(want) - grads[k][p])
            assert err <= 1e-9 * scale(shape, key, u[p], v[p], jac, about), (name, key, p, float(want), grads[k][p])


@pytest.mark.parametrize("name, shape", PRIMITIVES + COMPOSED, ids=[n for n, _ in PRIMITIVES + COMPOSED])
def test_derivatives_match_central_differences_of_the_reference(name, shape):
    rng = np.random.default_rng(zlib.crc32(name.encode()))
    jname, jac = JACOBIANS[len(name) % len(JACOBIANS)]
    u, v = pixels_near_boundaries(shape, jac, 3, rng)
    table = rows(shape, vertices=1)
    frac, grads = fenwok.coverage_grad(shape, names_of(table), u, v, *jac, about=ABOUT)
    assert np.array_equal(frac, fenwok.coverage(shape, u, v, *jac))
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
