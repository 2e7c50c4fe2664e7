"""Composed shapes for the tests: hard cases, the oracle's expression of a shape, and pixels near boundaries."""

import math

import numpy as np

from fenwok import Band, Disk, Ellipse, HalfPlane, Polygon, RegularPolygon, intersection, shapes, union


def expr(shape, leaf=None):
    """The 50-digit oracle's expression (tests/exact_shapes.py) of a fenwok shape, from its exact doubles.

    leaf(primitive), where given, makes the primitives' expressions instead.
    """
    if leaf is not None and isinstance(shape, shapes.Primitive):
        return leaf(shape)
    if isinstance(shape, Disk):
        return ("disk", shape.uc, shape.vc, shape.radius)
    if isinstance(shape, Ellipse):
        return ("ellipse", shape.uc, shape.vc, shape.a, shape.b, shape.angle)
    if isinstance(shape, HalfPlane):
        return ("halfplane", shape.u0, shape.v0, shape.nu, shape.nv)
    if isinstance(shape, shapes._Vertices):
        return ("polygon", [[(float(a), float(b)) for a, b in r] for r in shape.rings])
    def walk(s):
        return expr(s, leaf)

    if isinstance(shape, shapes._Union):
        return ("union", *map(walk, shape.parts))
    if isinstance(shape, shapes._Intersection):
        return ("intersection", *map(walk, shape.parts))
    if isinstance(shape, shapes._Difference):
        return ("difference", *map(walk, shape._children))
    if isinstance(shape, shapes._SymmetricDifference):
        return ("xor", *map(walk, shape._children))
    return ("complement", walk(shape._inner))


def spiders(cu, cv, n, length, width, phase):
    return union(*[Band(cu, cv, cu + length * math.cos(a), cv + length * math.sin(a), width) for a in phase + 2 * math.pi * np.arange(n) / n])


def hexagons(rows, side, gap=0.0):
    """Pointy-top hexagons of circumradius `side` in an axial patch, neighbours sharing vertices exactly when gap = 0."""
    out = []
    pitch = math.sqrt(3) * side + gap
    for q in range(-rows, rows + 1):
        for r in range(-rows, rows + 1):
            if max(abs(q), abs(r), abs(q + r)) > rows:
                continue
            cu, cv = pitch * (q + r / 2), pitch * r * math.sqrt(3) / 2
            out.append(RegularPolygon(cu, cv, side, 6, math.pi / 6))
    return out


def shared_hexagons(rows, side):
    """Hexagons whose common vertices are the same doubles: each vertex computed once from its lattice point."""
    out = []
    h = math.sqrt(3) / 2 * side
    for q in range(-rows, rows + 1):
        for r in range(-rows, rows + 1):
            if max(abs(q), abs(r), abs(q + r)) > rows:
                continue
            # Vertex k of hexagon (q, r) on the lattice of half-steps (x in units of h, y in units of side/2).
            ring = []
            for dx, dy in ((1, 1), (0, 2), (-1, 1), (-1, -1), (0, -2), (1, -1)):
                X, Y = 2 * q + r + dx, 3 * r + dy
                ring.append((X * h, Y * side / 2))
            out.append(Polygon(ring))
    return out


R = 6.0
PUPIL = Disk(0.1, 0.05, R) - Disk(0.1, 0.05, 0.3 * R) - spiders(0.1, 0.05, 3, 1.3 * R, 0.35, 0.3)

# Name, shape: the hard cases of composition and its degenerate geometry.
CASES = [
    ("pupil: rims, obscuration, spiders across both", PUPIL),
    ("ellipse clipped by a pentagon", Ellipse(0.2, -0.1, 5.0, 2.5, 0.6) & RegularPolygon(0.0, 0.0, 4.0, 5, 0.2)),
    ("overlapping disks", Disk(0, 0, 3) | Disk(2.2, 0.7, 2.5) | Disk(-1, 2.5, 1.5)),
    ("touching hexagons, shared vertices", union(*shared_hexagons(1, 1.5))),
    ("tangent circles", Disk(0, 0, 2) | Disk(4, 0, 2)),
    ("internally tangent", Disk(0, 0, 3) - Disk(1, 0, 2)),
    ("disk through a polygon's vertex", Disk(0, 0, 2) - Polygon([(2.0, 0.0), (3.0, 1.0), (3.0, -1.0)])),
    ("identical: A | A", Ellipse(0.3, 0.1, 3.0, 2.0, 0.4) | Ellipse(0.3, 0.1, 3.0, 2.0, 0.4)),
    ("identical: A - A", Ellipse(0.3, 0.1, 3.0, 2.0, 0.4) - Ellipse(0.3, 0.1, 3.0, 2.0, 0.4)),
    ("touching at a point", RegularPolygon(0, 0, 2, 4, 0.0) | RegularPolygon(4, 0, 2, 4, 0.0)),
    ("nested", Disk(0, 0, 4) - Disk(0.5, 0, 2) | Disk(0.6, 0.1, 1)),
    ("gap of 1e-6", Disk(0, 0, 2) | Disk(4.000001, 0, 2) | HalfPlane(0, 2.000001, 0.0, 1.0)),
    ("sliver", Disk(0, 0, 3) - HalfPlane(2.9999999, 0, -1.0, 0.0) | Band(-3, -3, 3, -3, 1e-7)),
    ("symmetric difference", Ellipse(0, 0, 3, 1.5, 0.3) ^ Disk(0.5, 0.2, 2.0)),
    ("half-planes and a complement", (HalfPlane(0.1, 0.2, 0.6, 0.8) & Disk(0, 0, 3)) | ~Disk(0, 0, 4.5)),
    ("triangle of half-planes", intersection(HalfPlane(0, -2, 0, 1), HalfPlane(-2, 0, 1, 0.3), HalfPlane(2, 2, -1, -1))),
]

# Pixels: sheared, mirrored, nearly singular (|det J| = 2e-3 of its entries' square), small.
JACOBIANS = [
    ("sheared", (0.9, 0.35, -0.15, 1.05)),
    ("mirrored", (-0.7, 0.2, 0.3, 0.9)),
    ("nearly singular", (1.0, 0.999, 1.0, 1.001)),
    ("small", (0.13, 0.02, -0.03, 0.11)),
]


def boundary_points(shape, n, rng):
    """Points on every primitive's boundary (and the polygons' vertices), where coverage is hard."""
    pts = []
    for p in shapes.primitives(shape):
        if isinstance(p, Disk):
            t = rng.uniform(0, 2 * math.pi, n)
            pts += list(zip(p.uc + p.radius * np.cos(t), p.vc + p.radius * np.sin(t)))
        elif isinstance(p, Ellipse):
            t = rng.uniform(0, 2 * math.pi, n)
            c, s = math.cos(p.angle), math.sin(p.angle)
            x, y = p.a * np.cos(t), p.b * np.sin(t)
            pts += list(zip(p.uc + c * x - s * y, p.vc + s * x + c * y))
        elif isinstance(p, HalfPlane):
            t = rng.uniform(-4, 4, n)
            pts += list(zip(p.u0 - p.nv * t, p.v0 + p.nu * t))
        else:
            for ring in p.rings:
                k = rng.integers(0, len(ring), n)
                f = rng.uniform(0, 1, n)[:, None]
                pts += [tuple(q) for q in ring[k] + f * (ring[(k + 1) % len(ring)] - ring[k])]
                pts += [tuple(q) for q in ring]
    return np.array(pts)


def pixels_near_boundaries(shape, jac, count, rng):
    """Centres of pixels of Jacobian `jac` that boundaries cross: boundary points moved by up to half a pixel."""
    pts = boundary_points(shape, 8, rng)
    pts = pts[rng.choice(len(pts), size=min(count, len(pts)), replace=False)]
    a, b, c, d = jac
    s, t = rng.uniform(-0.5, 0.5, (2, len(pts)))
    return pts[:, 0] + a * s + b * t, pts[:, 1] + c * s + d * t
