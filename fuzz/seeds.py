"""Writes the seed corpus of the fuzz harnesses: fuzz/corpus/{kernels,disk,disk_sums,poly,polygon,shapes,grad,segments}/.

    python3 fuzz/seeds.py

Each seed is one of the known edge cases, in the input format of decode.h
(tag byte per double: 0x00-0x3f raw bits, 0x40-0x7f the table of special
values, 0x80-0xff the multiples of 1/16 from -4 to 3.9375).
"""

import base64
import math
import pathlib
import struct

HERE = pathlib.Path(__file__).resolve().parent
SPECIAL = [
    0.0, -0.0, 0.5, -0.5, 1.0, -1.0, 2.0, -2.0,
    0.25, -0.25, 0.75, -0.75, 1.5, -1.5, 3.0, -3.0,
    "nan", "-nan", math.inf, -math.inf, 2.2250738585072014e-308, -2.2250738585072014e-308,
    1.7976931348623157e308, -1.7976931348623157e308, 5e-324, -5e-324,
    1e155, -1e155, 1e-160, -1e-160, 1e300, 1e-300,
    math.nextafter(0.5, 1.0), math.nextafter(0.5, 0.0), math.nextafter(1.0, 2.0),
    math.nextafter(1.0, 0.0), 5121700249909075.0, -3618108314950574.0,
    -0.5769801687355135, 0.8167581556898825,
    0.7071067811865476, -0.7071067811865476, 10.0, -10.0, 50.0, 49.99, 100.0, -100.0,
    5.0, -5.0, 2.9, 4.99, 1e16, -1e16, 1e-9, 3.0e6,
    0.1, 0.2, 0.3, 1.0 / 3.0, 2.0 / 3.0, 1e154, 1e-154, 4503599627370496.0,
]
assert len(SPECIAL) == 64


def real(v):
    if isinstance(v, str):  # NaN of either sign
        return bytes([0x40 + SPECIAL.index(v)])
    if -4 <= v < 4 and (v * 16).is_integer() and not (v == 0 and math.copysign(1, v) < 0):
        return bytes([0xC0 + int(v * 16)])
    for k, s in enumerate(SPECIAL):
        if not isinstance(s, str) and s == v and math.copysign(1, s) == math.copysign(1, v):
            return bytes([0x40 + k])
    return b"\x00" + struct.pack("<d", v)


def reals(values):
    return b"".join(real(v) for v in values)


IDENTITY = (1.0, 0.0, 0.0, 1.0)
SHEAR = (1.0, 0.5, -0.25, 1.25)
MIRROR = (-1.0, 0.0, 0.0, 1.0)


def kernel(fn, scalars, pixels, layout=0):
    """pixels: per element, the values of every array in parameter order."""
    return bytes([fn, len(pixels), layout]) + reals(scalars) + b"".join(reals(p) for p in pixels)


def pix(u, v, x=0.0, y=0.0, jac=IDENTITY):
    return (u, v, x, y, *jac)


def circle_pix(u, v, jac=IDENTITY):
    return (0.0, 0.0, u, v, *jac)


KERNELS = {
    "shared-trace": kernel(0, (0.0, 0.25, 0.0, 1.0), [pix(0.0, 0.0)]),
    "shared-cases": kernel(0, (-1.0, 0.0, 1.0, 0.0), [pix(u, 0.0, jac=j) for u in (-1.25, -1.0, 0.0, -1.5)
                                                       for j in (IDENTITY, SHEAR, MIRROR)]),
    "shared-45deg": kernel(0, (0.0, 0.0, 1.0, -1.0), [pix(u, u) for u in (-0.5, -0.25, 0.0, 0.25, 0.5)]),
    "shared-far-point": kernel(0, (5121700249909075.0, -3618108314950574.0, -0.5769801687355135, 0.8167581556898825),
                               [pix(0.0, 0.0)]),
    "shared-rescale": kernel(0, (0.25, 0.0, 1e155, 0.0), [pix(0.0, 0.0), pix(0.0, 0.0, jac=(1e-160, 0.0, 0.0, 1e-160))]),
    "shared-alias": kernel(0, (-1.0, 0.0, 1.0, 0.0), [pix(-1.25 + k / 8, 0.0) for k in range(11)], layout=1),
    "shared-overlap": kernel(0, (-1.0, 0.0, 1.0, 0.0), [pix(-1.25 + k / 8, 0.0) for k in range(13)], layout=2 + 3 * 4),
    # shapes (the selector's upper bits): an image, every array a base and a
    # step; the image with its pixels moved to straddle the clear test's margin
    "shared-image": bytes([0 + 4 * 1, 16, 0]) + reals((-30.0, 0.5, 0.8, 0.6))
    + reals((-3.0, 1.0, 1.0, 0.0625, 0.0, 1.0, 0.0, 0.0, 1.0, 0.0625, 0.25, 0.0, 0.0, 0.0625, 1.0, -0.0625)),
    "shared-margin": bytes([0 + 4 * 2, 12, 0]) + reals((0.5, -0.25, 0.6, -0.8))
    + reals((1.0, 0.25, 2.0, 0.5, 100.0, 1.0, 3.0, 0.0, 1.0, 0.0625, 0.25, 0.0, -0.25, 0.0, 1.0, 0.0625))
    + bytes([96, 97, 95, 100, 92, 64, 128, 96, 96, 97, 95, 90]),
    "each-margin": bytes([1 + 4 * 2, 8, 0])
    + reals((0.0, 0.125, 3.0, 0.0, 0.6, 0.0, 0.8, 0.0, 0.0, 0.25, 1.0, 0.0, 1e16, 1.0, 2.0, 0.0,
             1.0, 0.0, 0.5, 0.0, -0.5, 0.0, 1.0, 0.0625))
    + bytes([96, 97, 95, 96, 98, 94, 96, 128]),
    "each-degenerate": kernel(1, (), [(0.0, 0.0, 0.0, 0.0, *pix(0.0, 0.0)), (0.0, 0.0, 1.0, 0.0, *pix(0.0, 0.0, jac=(0.0, 0.0, 0.0, 0.0))),
                                      ("nan", 0.0, 1.0, 0.0, *pix(0.0, 0.0)), (0.0, 0.0, math.inf, 0.0, *pix(0.0, 0.0))]),
    "circle-rim": kernel(2, (0.0, 0.0, 2.0), [circle_pix(u, 0.25) for u in (-3.0, -2.0, -1.5, 0.0, 1.5, 2.0, 2.5, 3.0, 3.5)]),
    "circle-small": kernel(2, (0.0, 0.0, 0.1), [circle_pix(0.0, 0.0), circle_pix(0.25, 0.0), circle_pix(0.0, 0.0, (0.0, 0.0, 0.0, 0.0))]),
    "circle-radius-zero": kernel(2, (0.0, 0.0, 0.0), [circle_pix(0.0, 0.0), circle_pix(0.5, 0.5)]),
    "circle-big": kernel(2, (0.5, -0.25, 50.0), [circle_pix(49.99, 0.0), circle_pix(50.0, 0.0), circle_pix(0.0, 49.99, SHEAR)],
                         layout=1 + 3 * 2),
    "strut-narrow": kernel(3, (100.0, -1.0, 0.0, 1.0, 0.0, 1.0, 0.0, 1.0, 0.0),
                           [circle_pix(u, 0.0) for u in (0.0, 0.75, -1.0, -1.25, 1.25, 2.9, 3.0, -3.0)]),
    "strut-wide": kernel(3, (100.0, -5.0, 0.0, 1.0, 0.0, 5.0, 0.0, 1.0, 0.0),
                         [circle_pix(u, 0.0) for u in (0.0, -2.99, -5.0, -4.75, 3.1)]),
    "strut-pairs-10": kernel(3, (100.0, -1.0, 0.0, 10.0, 0.0, 1.0, 0.0, 10.0, 0.0),
                             [circle_pix(u, 0.0) for u in (-0.9, -0.7, 0.0)]),
    "strut-reversed": kernel(3, (10.0, -1.0, 0.0, 1.0, 0.0, 1.0, 0.0, -1.0, 0.0),
                             [circle_pix(u, v) for u, v in ((-1.0, 0.0), (1.0, 0.0), (0.0, 0.0), (0.0, 4.99), (3.0, 4.0))]),
    "strut-nan": kernel(3, (-10.0, -1.0, 0.0, 0.0, 0.0, 1.0, 0.0, 1.0, 0.0), [circle_pix("nan", 0.0), circle_pix(0.0, 0.0)]),
}


def disk(ellipse, scalars, pixels, layout=0, placement=0):
    """pixels: per element (u, v, dudx, dudy, dvdx, dvdy); placement 1/2 puts u/v relative to the rim."""
    return bytes([ellipse, len(pixels), layout, placement]) + reals(scalars) + b"".join(reals(p) for p in pixels)


def dpix(u, v, jac=IDENTITY):
    return (u, v, *jac)


DISK = {
    "disk-rim": disk(0, (0.0, 0.0, 10.0), [dpix(u, 0.25) for u in (-1.5, -0.5, 0.0, 0.5, 1.0, 1.5)], placement=1),
    "disk-tangent": disk(0, (0.0, 0.0, 5.0), [dpix(0.0, 0.5), dpix(0.0, -0.5), dpix(-0.5, 0.5), dpix(0.0, 0.0)], placement=2),
    "disk-corner-on-circle": disk(0, (0.0, 0.0, 5.0), [dpix(3.5, 4.5), dpix(2.5, 3.5), dpix(3.0, 4.5)]),
    "disk-inscribed": disk(0, (0.0, 0.0, 0.5), [dpix(0.0, 0.0), dpix(0.0, 0.0, SHEAR), dpix(0.25, 0.0)]),
    "disk-small": disk(0, (0.25, -0.25, 1e-9), [dpix(0.25, -0.25), dpix(0.75, -0.25), dpix(0.75, 0.25, MIRROR)]),
    "disk-zero-area": disk(0, (0.0, 0.0, 1.0), [dpix(0.5, 0.0, (0.0, 0.0, 0.0, 0.0)), dpix(1.0, 0.0, (1.0, 2.0, 0.5, 1.0))]),
    "disk-bad": disk(0, (0.0, 0.0, 3.0), [dpix("nan", 0.0), dpix(0.0, 0.0, (math.inf, 0.0, 0.0, 1.0)), dpix(1e300, 0.0)]),
    "disk-far": disk(0, (3.0e6, -1e16, 3.0e6), [dpix(0.5, 0.25, SHEAR), dpix(-0.5, 0.0)], placement=1),
    "disk-sliver": disk(0, (0.0, 0.0, 10.0), [dpix(0.0, 0.0, (2.0, 1.9375, 1.0, 1.0)), dpix(0.5, 0.0, (1.0, 1.0, 1e-9, 0.0))], placement=1),
    "disk-extreme": disk(0, (0.0, 0.0, 1e300), [dpix(0.0, 0.0), dpix(-1e300, 0.0)], placement=1),
    "disk-alias": disk(0, (0.0, 0.0, 3.0), [dpix(-1.25 + k / 8, 0.0, SHEAR) for k in range(11)], layout=1 + 16 * 2, placement=1),
    "disk-stream": disk(0, (0.0, 0.0, 3.0), [dpix(-1.25 + k / 8, 0.5) for k in range(13)], layout=8, placement=1),
    "ellipse-rim": disk(1, (0.0, 0.0, 10.0, 3.0, 0.5), [dpix(u, 0.0, SHEAR) for u in (-1.0, 0.0, 1.0)], placement=1),
    "ellipse-thin": disk(1, (0.0, 0.0, 100.0, 1e-9, 0.7071067811865476), [dpix(0.0, 0.0), dpix(50.0, 50.0), dpix(0.5, 0.5)]),
    "ellipse-turned": disk(1, (1.0, 2.0, 0.5, 3.0, 1e16), [dpix(1.0, 2.0), dpix(1.5, 4.5)]),
    # A pixel of zero area 2^152 times the ellipse's size: the sort decides
    # it, and the exact computation, out of its range, gives the limit.
    "ellipse-huge-flat-pixel": base64.b64decode("SUlJSUlJSUlJSUlJSUlJSUlJSUlJSUlJSUlJKElJSUlJSUlJSTtJSStJO0lJSQAG0MBJAsDAwA=="),
}


def poly(vertices, gx, gy, flags=0):
    out = bytes([len(vertices), len(gx), len(gy), flags])
    out += b"".join(reals(v) for v in vertices)
    return out + reals(gx) + reals(gy)


def comb(teeth):
    v = [(0.0, 0.0), (2.0 * teeth, 0.0)]
    for k in reversed(range(teeth)):
        v += [(2 * k + 1.5, 0.5), (2 * k + 1.5, 1.0), (2 * k + 0.5, 1.0), (2 * k + 0.5, 0.5)]
    return v + [(0.0, 0.5)]


GRID5 = (-0.5, 0.0, 0.5, 1.0, 1.5)
POLY = {
    "square": poly([(0.0, 0.0), (1.0, 0.0), (1.0, 1.0), (0.0, 1.0)], GRID5, GRID5),
    "square-closed": poly([(0.0, 0.0), (1.0, 0.0), (1.0, 1.0), (0.0, 1.0), (0.0, 0.0)], GRID5, GRID5),
    "concave": poly([(0.0, 0.0), (3.0, 0.0), (3.0, 3.0), (2.0, 3.0), (2.0, 1.0), (1.0, 1.0), (1.0, 3.0), (0.0, 3.0)],
                    (0.5, 1.5, 2.5), (0.5, 2.0)),
    "triangle": poly([(0.0, 0.0), (2.0, 0.0), (1.0, 1.0)], (0.0, 0.5, 1.0, 1.5, 2.0), (0.0, 0.5, 1.0)),
    "strip": poly([(0.2, 0.0), (0.3, 0.0), (0.3, 1.0), (0.2, 1.0)], (0.0, 1.0, 2.0), (0.5,)),
    "two-vertices": poly([(0.0, 0.0), (1.0, 1.0)], (0.0, 0.25, 0.5, 0.75, 1.0, 1.25), (0.5,)),
    "flat": poly([(0.0, 1.0), (2.0, 1.0), (3.0, 1.0)], (0.5, 1.0, 2.5), (1.0, 0.5)),
    "comb": poly(comb(9), [k / 4 for k in range(-1, 23)], (0.25, 0.75, 1.0, 0.0)),
    "comb-indexed": poly(comb(20), [float(k) for k in range(-1, 31)], (0.25, 0.75, 1.0, 0.0, 0.5, 0.9375), flags=1),
    "nan": poly([(0.0, 0.0), ("nan", 0.0), (1.0, 1.0), (0.0, 1.0)], (-1.0, "nan", 0.5, 2.0), (0.5, "nan", 0.25)),
    "unsorted": poly([(0.0, 0.0), (1.0, 0.0), (1.0, 1.0), (0.0, 1.0)], (1.5, 0.5, -0.5, 0.75), (0.5,)),
}


def polygon(grid, origin, jac, rings, free=(), flags=0):
    """grid (ny, nx), rings: lists of vertices, free: pixels (u, v, dudx, dudy, dvdx, dvdy)."""
    out = bytes([flags, grid[0] - 1, grid[1] - 1]) + reals(origin) + reals(jac) + bytes([len(rings)])
    for r in rings:
        out += bytes([len(r)]) + b"".join(reals(v) for v in r)
    return out + bytes([len(free)]) + b"".join(reals(p) for p in free)


SQUARE = [(0.5, 0.5), (2.5, 0.5), (2.5, 2.25), (0.5, 2.25)]
STAR = [(2.0, 0.0), (1.25, 1.0), (2.0, 2.5), (0.75, 1.5), (-0.5, 2.0), (0.25, 0.75), (0.0, -0.5), (1.0, 0.5)]
POLYGON = {
    "square": polygon((4, 4), (0.0, 0.0), IDENTITY, [SQUARE], free=[(1.0, 1.0, 0.0, 0.0, 0.0, 0.0), ("nan", 0.0, 1.0, 0.0, 0.0, 1.0)]),
    "square-closed": polygon((4, 4), (0.0, 0.0), IDENTITY, [SQUARE], flags=1),
    "star-sheared": polygon((5, 6), (-1.0, -0.5), SHEAR, [STAR]),
    "holed-mirrored": polygon((4, 5), (3.0, 0.25), MIRROR, [SQUARE, [(1.0, 1.0), (1.0, 1.5), (2.0, 1.5), (2.0, 1.0)]]),
    "crossing-rings": polygon((6, 8), (-0.5, -0.5), IDENTITY, [SQUARE, [(0.0, 1.0), (3.5, 0.0), (3.0, 3.0)], [(2.0, -1.0), (2.0, 3.0)]]),
    "edges-on-sides": polygon((3, 3), (0.0, 0.0), IDENTITY, [[(-0.5, -0.5), (1.5, -0.5), (1.5, 0.5), (0.5, 0.5), (0.5, 1.5), (-0.5, 1.5)]]),
    "far-vertex": polygon((4, 4), (0.0, 0.0), SHEAR, [[(0.5, 0.5), (1e6 + 0.1, 3e5), (2.5, 2.0)]]),
    "nearly-singular": polygon((3, 4), (0.0, 0.0), (1.0, 1.0, 1.0, 1.0 + 2.0**-20), [STAR]),
    "singular": polygon((3, 4), (0.0, 0.0), (1.0, 1.0, 1.0, 1.0), [STAR]),
    "non-finite-grid": polygon((2, 2), ("nan", 0.0), IDENTITY, [SQUARE], free=[(math.inf, 0.0, 1.0, 0.0, 0.0, 1.0), (0.0, 0.0, 1e300, 0.0, 0.0, 1e-300)]),
    # Found by the fuzzer: a 6 x 8 grid with dvdx = -2^-63 and the ring
    # (2, 0), (1.25, 1), (-1, 2), (1, 3), (0, 0) (the input ends early). The
    # vertex (0, 0) lies 2e-20 of a pixel left of pixel (0, 1)'s left side,
    # at its centre's height: its level edge enters the pixel there, its
    # other edge heads away, and the per-pixel path once kept a sliver of
    # the latter whose flip of the parity left of the pixel undid the
    # former's.
    "vertex-beside-left-side": base64.b64decode("AAUHuCkABAWwlCEyuNDIAAAAAAAAAAC81AEJ4MDU0LDg0PAC"),
    # Found by the fuzzer: a vertex some 1e304 out whose edges are flat in
    # every row, and the edge leaving it ending a third of the way up a row
    # after spanning the one below, alone in its zone: that row once took
    # the last row's state past the zone (tests/test_polygon.py has it too).
    "piece-ending-in-a-row-it-spanned-before": base64.b64decode("BwUHuLrQwMDQAwTIyAAAAAAAAAAi////6OTI5B8AAODwAA=="),
}


def sums(grid, shape, mode, apertures, image=()):
    """grid: (u0, v0, dudx, dudy, dvdx, dvdy); apertures: (kind, uc, vc, a[, b, angle]); mode 1: centres from the middle pixel, 2: image values."""
    out = reals(grid) + bytes([shape[0], shape[1], mode, len(apertures)])
    for ap in apertures:
        out += bytes([ap[0]]) + reals(ap[1:])
    return out + reals(image)


DISK_SUMS = {
    "sums-identity": sums((0.0, 0.0, 1.0, 0.0, 0.0, 1.0), (8, 9), 1, [(0, 0.25, -0.5, 2.5), (1, 0.0, 0.0, 3.0, 1.0, 0.5)]),
    "sums-sheared": sums((-1.0, 2.0, *SHEAR), (7, 7), 1, [(0, 0.5, 0.5, 1.5), (0, -3.0, 2.0, 0.25), (1, 1.0, -1.0, 2.0, 0.5, 1.0)]),
    "sums-mirrored": sums((3.0, 0.0, *MIRROR), (6, 5), 3, [(0, 0.0, 0.0, 2.0)], [k / 8 - 1.5 for k in range(30)]),
    "sums-outside": sums((0.0, 0.0, 1.0, 0.0, 0.0, 1.0), (4, 4), 0, [(0, 10.0, 10.0, 1.0), (0, -2.0, 1.5, 1.5), (0, 1.0, 1.0, 0.0)]),
    "sums-singular": sums((0.0, 0.0, 1.0, 1.0, 1.0, 1.0), (5, 5), 1, [(0, 0.0, 0.0, 1.5)]),
    "sums-far": sums((3.0e6, -1e16, 1.0, 0.0, 0.0, 1.0), (6, 6), 1, [(0, 0.5, 0.0, 2.0)]),
    "sums-bad-grid": sums(("nan", 0.0, math.inf, 0.0, 0.0, 1.0), (3, 3), 1, [(0, 0.0, 0.0, 1.0)]),
    "sums-whole": sums((0.0, 0.0, 0.25, 0.0, 0.0, 0.25), (12, 12), 1, [(0, 0.0, 0.0, 100.0), (1, 0.0, 0.0, 1.0, 0.5, 3.0)]),
}


def node(t, neg=0):
    """A tree of fuzz/shapes.cpp in preorder: a primitive's index, ("or" | "and" | "xor", operands...) or ("not", t)."""
    if isinstance(t, int):
        return bytes([neg << 2 | t << 3])
    if t[0] == "not":
        return node(t[1], neg ^ 1)
    op = {"or": 1, "and": 2, "xor": 3}[t[0]]
    assert 1 <= len(t) - 1 <= 3
    return bytes([op | neg << 2 | (len(t) - 2) << 3]) + b"".join(node(c) for c in t[1:])


def shapes(grid, origin, jac, prims, a, b, free=()):
    """grid (ny, nx); prims: ("disk", uc, vc, r), ("ellipse", uc, vc, a, b, angle),
    ("plane", u0, v0, nu, nv) or ("rings", ring, ...); a, b: trees (node); free: pixels,
    ("at", k) the grid's pixel k, ("any", u, v, dudx, dudy, dvdx, dvdy) or ("flat", u, v, a, c, e):
    the Jacobian (a, k a, c, k c), k from e (zero-area pixels)."""
    out = bytes([grid[0] - 1, grid[1] - 1]) + reals(origin) + reals(jac) + bytes([len(prims) - 1])
    for kind, *p in prims:
        if kind == "rings":
            n = sum(len(r) for r in p)
            assert 3 <= n <= 8 and (len(p) == 1 or (len(p) == 2 and len(p[0]) == n // 2))
            out += bytes([3, n - 3]) + (bytes([len(p) - 1]) if n >= 6 else b"")
            out += b"".join(reals(v) for r in p for v in r)
        else:
            out += bytes([{"disk": 0, "ellipse": 1, "plane": 2}[kind]]) + reals(p)
    out += node(a) + node(b) + bytes([len(free)])
    for kind, *p in free:
        if kind == "at":
            out += bytes([0, p[0]])
        elif kind == "any":
            out += bytes([1]) + reals(p)
        else:
            out += bytes([2]) + reals(p[:4]) + bytes([p[4]])
    return out


FLAT_ZERO = 10  # e: k = 0, the Jacobian (a, 0, c, 0)
SHEAR_SMALL = (0.375, 0.0625, -0.125, 0.4375)
HEX_H = math.sqrt(3) / 2


def hexagon(cu):
    """A pointy-top hexagon of circumradius 1 centred at (cu, 0); its neighbour at cu + 2 h shares two vertices."""
    return [(cu + HEX_H, -0.5), (cu + HEX_H, 0.5), (cu, 1.0), (cu - HEX_H, 0.5), (cu - HEX_H, -0.5), (cu, -1.0)]


TOUCH_THETA, TOUCH_R = 4.505178120075055, 2.280488880794752


def touching_point(theta, r):
    return r * math.cos(theta), r * math.sin(theta)


def touching_triangle(theta, r):
    """A triangle outside the disk of radius r about the origin, one side touching its rim at angle theta."""
    c, s = math.cos(theta), math.sin(theta)
    pu, pv = r * c, r * s
    return [(pu + 3 * s, pv - 3 * c), (pu - 3 * s, pv + 3 * c), (pu + 2 * c, pv + 2 * s)]


SHAPES = {
    # An outer disk less a central obscuration and two spider bands.
    "pupil": shapes((12, 12), (-4.0, -3.75), (0.75, 0.125, -0.0625, 0.6875),
                    [("disk", 0.0, 0.0, 3.5), ("disk", 0.0, 0.0, 1.25),
                     ("rings", [(-4.0, -0.25), (3.9375, -0.25), (3.9375, 0.25), (-4.0, 0.25)]),
                     ("rings", [(-3.0, -2.5), (-2.5, -3.0), (3.0, 2.5), (2.5, 3.0)])],
                    ("and", 0, ("not", 1), ("not", ("or", 2, 3))), 0,
                    free=[("at", 40), ("flat", 3.5, 0.0, 0.0, 0.0, FLAT_ZERO)]),
    # Hexagons sharing an edge, as two ring sets: the union has no seam.
    "touching-hexagons": shapes((12, 12), (-1.25, -1.25), (0.3125, 0.0625, 0.0, 0.3125),
                                [("rings", hexagon(0.0)), ("rings", hexagon(2 * HEX_H))],
                                ("or", 0, 1), ("xor", 0, 1)),
    # Two unit disks touching at the origin, inside a disk tangent to both.
    "tangent-circles": shapes((12, 12), (-2.1875, -2.1875), (0.375, 0.0, 0.0625, 0.375),
                              [("disk", -1.0, 0.0, 1.0), ("disk", 1.0, 0.0, 1.0), ("disk", 0.0, 0.0, 2.0)],
                              ("and", 2, ("not", ("or", 0, 1))), ("or", 0, 1),
                              free=[("flat", 0.0, 0.0, 0.25, 0.5, 2), ("any", 0.0, 0.0, 0.25, 0.0, 0.0, 0.25)]),
    # A disk's rim through a vertex of a triangle: 1.5^2 + 2^2 = 2.5^2.
    "disk-through-vertex": shapes((10, 12), (-3.0, -2.5), (0.5, 0.25, -0.125, 0.5),
                                  [("disk", 0.0, 0.0, 2.5), ("rings", [(1.5, 2.0), (-1.0, -0.5), (3.0, -1.0)])],
                                  ("xor", 0, 1), 1, free=[("any", 1.5, 2.0, 0.5, 0.0, 0.0, 0.5)]),
    # Half-planes along a square's right and top edges, on pixels whose sides lie on them.
    "plane-along-edge": shapes((6, 6), (-0.75, -0.75), (0.5, 0.0, 0.0, 0.5),
                               [("rings", [(0.0, 0.0), (2.0, 0.0), (2.0, 2.0), (0.0, 2.0)]),
                                ("plane", 2.0, 0.0, -1.0, 0.0), ("plane", 0.0, 2.0, 0.0, -1.0)],
                               ("and", 0, 1), ("or", 0, ("and", 1, 2))),
    # Pixels of zero area on a rim (closed: inside), on a line (open: outside)
    # and on a polygon's left and right sides (outside, inside).
    "zero-area-pixel": shapes((2, 2), (0.0, 0.0), IDENTITY,
                              [("disk", 0.0, 0.0, 1.0), ("plane", 0.0, 0.0, 0.0, -1.0),
                               ("rings", [(2.0, 0.0), (3.0, 0.0), (3.0, 1.0), (2.0, 1.0)])],
                              ("or", 0, 1, 2), ("not", 0),
                              free=[("flat", 1.0, 0.0, 0.0, 0.0, FLAT_ZERO), ("flat", 2.0, 0.0, 0.0, 0.0, FLAT_ZERO),
                                    ("flat", 2.0, 0.5, 0.5, 0.25, 2), ("flat", 3.0, 0.5, 0.0, 0.0, FLAT_ZERO),
                                    ("flat", 0.0, 1.0, 0.0, 0.0, FLAT_ZERO + 12)]),
    # A segment and a line touching rims (the affine grid once cut a strip
    # there into a million): a disk's at angle theta, from the tests.
    "segment-touching-rim": shapes((12, 12), (-4.0, -3.75), (0.75, 0.125, -0.0625, 0.6875),
                                   [("disk", 0.0, 0.0, TOUCH_R), ("rings", touching_triangle(TOUCH_THETA, TOUCH_R))],
                                   ("or", 0, 1), ("xor", 0, 1)),
    "line-touching-rim": shapes((12, 12), (-4.0, -3.75), (0.75, 0.125, -0.0625, 0.6875),
                                [("disk", 0.0, 0.0, 3.5540339299970407),
                                 ("plane", *touching_point(1.4973203732698013, 3.5540339299970407),
                                  math.cos(1.4973203732698013), math.sin(1.4973203732698013))],
                                ("or", 0, 1), ("and", 0, ("not", 1))),
    # A segment along the tangent at a rim's top, on pixels whose rows are
    # all but level (the per-pixel path's cells once split a strip there
    # into millions), beside a ring set far out and an empty disk.
    "segment-along-rim-top": shapes((12, 12), (-4.0, 0.75), (0.625, 3.9942751379879938e-309, -2.7223321195137984e-40, -0.75),
                                    [("disk", -0.5625, -0.5625, 0.5625),
                                     ("rings", [(-0.5625, -1.0), (-0.5625, -0.5625), (3.9375, -0.5625),
                                                (-0.5625, 3.8010705503198656e-310), (-1.4926572177346188e-154, 0.0)]),
                                     ("rings", [(1.0, 536871195.42745972), (1.0 / 3.0, -537919615.39681971),
                                                (0.0, 0.0), (0.0, 0.0), (0.0, 0.0), (0.0, 0.0)]),
                                     ("disk", 0.0, 0.0, 0.0)],
                                    0, 0),
    # A half-plane's line along a rim within twice the strips' touching
    # distance, beside crossing segments in the same strip (the first bound
    # on the affine grid's sub-strips left those crossings unsplit).
    "line-along-rim": shapes((2, 2), (0.0, 0.125), (-3.625, 2.1875, 2.1875, 2.1875),
                             [("rings", [(2.1875, 2.1875), (2.1875, 0.3), (0.2, -0.7071067811865476), (-0.7071067811865476, 0.2)],
                               [(0.2, 0.2), (1e-09, 2.9375), (1.75, -3.5625), (2.9375, 2.9375)]),
                              ("disk", 1.0, 0.0, 1.0), ("plane", 3.9375, 0.1, 0.1, 0.1),
                              ("rings", [(-3.25, -3.5625), (2.9375, 1.0), (0.0, 1.0), (-1.125, 3.9375), (0.1, 0.1)]),
                              ("disk", 2.1875, 2.1875, 2.1875), ("plane", 2.9375, 3.3815990812106831e-75, 1.0 / 3.0, 596046447.75390625)],
                             ("not", ("xor", ("not", ("xor", ("xor", ("not", ("or", 2, ("not", 1))), ("not", ("xor", 2, ("not", 5), ("not", 5))), 0),
                                                       ("not", ("xor", ("xor", ("not", ("xor", ("not", 5), ("not", 5), ("not", 2))), 4, 0), 0, 0)))), 0)),
                             0),
    # An ellipse 1.6e6 times longer than thick along the pixels' rows,
    # crossing the grid's side nearly level near its minor vertex (the strip
    # below its rounded crossing once took a triangle for the arc).
    "level-rim-across-side": shapes((4, 4), (-2.9734174455752078, -3.6704357375432068),
                                    (1.504955711030445, 0.37992836410998254, 0.66581640910669249, 1.9676098772905799),
                                    [("ellipse", 0.0, 0.0, 591454.97427452053, 0.36108594093749291, 0.41652915674844382)],
                                    ("not", 0), 0),
    # Six lines nearly along the rows of one pixel
    # (three pieces each in its cell), for the index without a hint.
    "six-lines-one-pixel": shapes((1, 1), (0.5, 0.5), IDENTITY,
                                  [("plane", 0.5, 0.4375 + k / 32, nu, 1.0) for k, nu in enumerate((-0.75, -0.5, -0.25, 0.25, 0.5, 0.75))],
                                  ("or", ("or", 0, 1, 2), ("xor", 3, 4, 5)), ("and", 0, 1, 2)),
    # A half-plane whose normal is the least subnormal, beside a disk.
    "subnormal-normal": shapes((6, 6), (-1.0, -1.0), SHEAR_SMALL,
                               [("plane", 0.25, 0.125, 5e-324, 0.0), ("disk", 0.5, 0.25, 0.75)], ("or", 0, 1), ("and", 0, 1)),
    # A circle given as a turned ellipse less a disk: its bottom lies below
    # its centre, at x = 0 of the index's frame.
    "circle-as-ellipse": shapes((10, 7), (3.9375, 0.1875), (0.0625, -1.875, 0.0, 1.0),
                                [("ellipse", -1.9375, -0.125, 3.5625, 3.5625, 0.3), ("disk", 3.375, -0.8125, 2.625)],
                                ("and", 0, ("not", 1)), ("or", 0, 1)),
    # Rims of 1e-32 near the origin, far smaller than their distance to (1/2, 1/2).
    "tiny-rims-near-the-origin": shapes((12, 12), (-7.12e-31, 1.99e-30), (3e-33, 1e-33, -5e-34, 2.5e-33),
                                        [("ellipse", -7e-31, 2e-30, 1e-32, 7e-33, 0.4), ("disk", -6.7e-31, 2e-30, 1e-32)],
                                        ("or", 0, 1), ("xor", 0, 1)),
    # Circles touching where a pixel's centre lies, one given as a turned ellipse.
    "touching-circle-as-ellipse": shapes((4, 4), (-2.5, 1.8125), (0.375, -1.4375, 0.5, -0.75),
                                         [("disk", -1.5625, 1.3125, 3.0625), ("ellipse", -7.6875, 1.3125, 3.0625, 3.0625, 0.5)],
                                         ("or", 0, 1), ("xor", 0, 1)),
    # Half-planes alone on a grid of zero area at the origin: no box for
    # the index, or a box that is a point.
    "half-planes-at-a-point": shapes((2, 2), (0.0, 0.0), (0.0, 0.0, 0.0, 0.0),
                                     [("plane", 0.0, 0.0, 1.0, 0.0), ("plane", 0.0, 0.0, 0.0, -1.0)], ("or", 0, 1), 0,
                                     free=[("flat", 0.0, 0.0, 0.0, 0.0, FLAT_ZERO), ("any", 0.0, 0.0, 1.0, 0.0, 0.0, 1.0)]),
    # Found by the fuzzer: a circle given as an ellipse turned by -9.5e8,
    # its lowest point on the corner of a 1 x 1 grid's pixel, its side along
    # the tangent there: the affine grid gave 0.9785 where the fraction is
    # 0.9573 (a known fault the harness steps around, round_corner).
    "circle-as-ellipse-on-a-corner": base64.b64decode("AADIyNDAwNAhBQLJx7TQAsj//////wsLgMzKAFMM//96zMfsdyJAAPLy8vLy8vLi"),
}


def grad(grid, origin, jac, about, prims, root=0, inner=0, negated=0, split=None, free=()):
    """prims: ("disk", uc, vc, r), ("ellipse", uc, vc, a, b, angle), ("halfplane", u0, v0, nu, nv) or
    ("rings", [ring, ...]); root and inner: 0 union, 1 intersection, 2 parity; negated: bit 7 the root's,
    bit p primitive p's; split: the primitives from there on under the inner node."""
    flags = 1 if split is not None else 0
    out = bytes([flags, grid[0] - 1, grid[1] - 1]) + reals(origin) + reals(jac) + reals(about) + bytes([len(prims) - 1])
    for kind, *args in prims:
        out += bytes([("disk", "ellipse", "halfplane", "rings").index(kind)])
        if kind == "rings":
            out += bytes([len(args[0]) - 1])
            for r in args[0]:
                out += bytes([len(r)]) + b"".join(reals(v) for v in r)
        else:
            out += reals(args)
    out += bytes([root, inner, negated]) + (bytes([split - 1]) if split is not None else b"")
    return out + bytes([len(free)]) + b"".join(reals(p) for p in free)


BAND = [(0.5, 0.5), (4.5, 3.0), (4.25, 3.375), (0.25, 0.875)]
UNIT = [(0.0, 0.0), (1.0, 0.0), (1.0, 1.0), (0.0, 1.0)]
GRAD = {
    "pupil": grad((6, 8), (0.0, 0.0), SHEAR, (2.5, 2.0), [("disk", 3.5, 2.5, 2.25), ("disk", 3.5, 2.5, 0.75), ("rings", [BAND])], root=1, negated=0b110),
    "tangent-circles": grad((5, 7), (0.0, 0.0), IDENTITY, (0.0, 0.0), [("disk", 1.5, 2.0, 1.5), ("disk", 4.5, 2.0, 1.5)]),
    "a-less-a": grad((5, 5), (0.0, 0.0), MIRROR, (1.0, 1.0), [("ellipse", -2.0, 2.0, 1.5, 1.0, 0.5), ("ellipse", -2.0, 2.0, 1.5, 1.0, 0.5)], root=1, negated=0b10),
    "shared-sides": grad((4, 6), (-0.5, -0.5), IDENTITY, (0.0, 0.0), [("rings", [[(x + 1.0, y + 1.0) for x, y in UNIT]]), ("rings", [[(x + 2.0, y + 1.0) for x, y in UNIT]])]),
    "half-plane-in-ellipse": grad((6, 8), (0.0, 0.0), SHEAR, (3.0, 2.0), [("halfplane", 3.0, 2.0, 0.6, 0.8), ("ellipse", 3.5, 2.5, 3.0, 1.5, 0.6)], root=1),
    "side-on-pixel-sides": grad((4, 4), (0.0, 0.0), IDENTITY, (0.0, 0.0), [("rings", [[(0.5, 0.5), (2.5, 0.5), (2.5, 2.5), (0.5, 2.5)]])]),
    "nested-parity": grad((6, 8), (0.0, 0.0), IDENTITY, (3.0, 2.5), [("disk", 3.5, 2.5, 2.0), ("rings", [STAR, SQUARE]), ("halfplane", 0.0, 1.0, 0.0, 1.0)], root=2, inner=1, split=2),
    # What the harness found: a sliver whose sides pass within rounding of each
    # other's points, circles given as ellipses at two angles, a rim far larger
    # than the grid, pixels far from it.
    "sliver": grad((4, 6), (-0.5, -0.5), IDENTITY, (0.0, 0.0), [("rings", [[(1.0, 1.0), (2.0, 1.0), (2.0, 2.0), (1.0, 2.0)]]), ("rings", [[(2.0, 1.0), (2.0**-40, 0.0), (0.0, 0.0)]])], root=2),
    "circles-as-ellipses": grad((4, 4), (0.0, 0.0), (3.0, 0.0, 0.0, 1.0), (0.0, 0.0), [("ellipse", 0.5, 0.5, 0.5, 0.5, -0.7071067811865476), ("ellipse", 0.5, 0.5, 0.5, 0.5, 0.5)]),
    "huge-rim": grad((3, 4), (0.0, 0.0), SHEAR, (1.5, 1.0), [("ellipse", 0.0, 0.5, 0.5, 1e6, 0.0), ("disk", 1.0, 1.0, 0.75)], root=2),
    "far-pixel": grad((2, 2), (0.0, 0.0), IDENTITY, (0.0, 0.0), [("disk", 0.0, 0.0, 1.0), ("halfplane", 0.5, 0.0, 1.0, 0.25)], negated=0b1, free=[(1e12, 0.0, 1.0, 0.0, 0.0, 1.0)]),
    "free-pixels": grad((2, 2), (0.0, 0.0), IDENTITY, (0.0, 0.0), [("disk", 0.5, 0.5, 1.0)],
                        free=[("nan", 0.0, 1.0, 0.0, 0.0, 1.0), (math.inf, 0.0, 1.0, 0.0, 0.0, 1.0), (0.5, 0.5, 1e300, 0.0, 0.0, 1e-300), (0.5, 0.5, 0.0, 0.0, 0.0, 0.0)]),
    # A line tangent to a circle given as an ellipse (its rotation rounded), and
    # one within 1e-30 of tangent: the crossings in doubles split off an arc of
    # 2^-26 of the rim, on the side the rounding gave it.
    "line-tangent-to-rim": grad((3, 8), (1.5, 3.9375), (3.9375, 3.9375, 3.9375, 0.0), (3.9375, 3.9375), [("ellipse", 3.9375, 3.9375, 3.9375, 3.9375, -2.1875), ("halfplane", 0.0, 0.0, 1.0, 0.0)]),
    # Pixels of their own whose box a rim touches at its top: the arc's midpoint
    # there, rounded to just outside, dropped the whole arc.
    "rim-tangent-to-the-box": grad((2, 1), (-0.625, -0.625), (-0.625, 1e-9, -0.625, -0.625), (-0.875, -0.625), [("ellipse", -0.625, -0.625, 0.625, 0.625, -0.625)], root=2),
    # Pixels of their own right of a ring's lowest vertex, a line through its
    # height: the exact rule at the line's point left out the ring's edges
    # outside the pixels' box, which the leftward ray crosses there.
    "ray-through-a-vertex-outside-the-box": grad((5, 4), (2.0, 0.0), (1.0, 0.75, 0.75, 0.75), (0.75, 0.75), [("halfplane", 3.9375, 3.9375, 0.6875, -0.375), ("halfplane", -0.375, -1.25, -0.375, 0.0), ("rings", [[(-3.75, 3.9375), (3.9375, 3.875), (-0.375, -0.375)], [(1.0, 3.875), (3.9375, 0.0), (0.0, 0.0), (0.0, 0.0)]])]),
    # A free pixel at 2^1024 and 1e-103 wide that a line crosses: its
    # rotation's and scaling's derivatives are beyond the doubles' range.
    "far-thin-pixel-on-a-line": grad((1, 1), (0.0, 0.0), IDENTITY, (0.0, 0.0), [("halfplane", 1.7976931348623157e308, 0.0, -1.0, -1.0)], free=[(1.7976931348623157e308, 0.0, 1e-103, 0.0, 0.0, 3.5625)]),
    # An edge exactly on the line between two rows of a grid whose inverse
    # rounds (det -7/32): it went to the row below on the affine grid.
    "edge-on-a-row-side": grad((4, 6), (0.1875, -0.5), (1.0, 0.5, 0.1875, -0.125), (0.0, 0.0), [("rings", [[(1.9375, -0.5), (3.9375, -0.125), (3.0, 3.0)]])]),
    # A rim tangent to a side of pixels whose centres round (by 2^-54): the
    # pixels one by one are not the grid's, and differ by sqrt of that.
    "rim-on-a-rounded-side": grad((5, 5), (math.nextafter(0.5, 0.0), 0.0), (0.0, -1.0, -1.0, -1.0), (-1.0, -1.0), [("disk", -1.5, -1.5, 1.5)]),
    # An ellipse 1e308 long on one pixel: the arcs that the box's margin
    # takes in marked the whole index 65536 times over (15 s an input).
    "rim-1e308-long-on-one-pixel": base64.b64decode("hMDQzMhBwFcQAAAAAAAAC1dXV/pdV1dXGldXlpaW0MA="),
    # An edge 2^-53 below the side between two rows, which the grid's frame
    # rounds onto the side: it went to the row above.
    "edge-a-rounding-below-a-row-side": grad((4, 4), (-0.5, -0.5), IDENTITY, (0.0, 0.0), [("rings", [[(1.0, 0.0), (2.0, 0.0), (2.0, 1.0 - 2.0**-53), (1.0, 1.0 - 2.0**-53)]])]),
    # An edge from a point on the side between two rows to one a rounding
    # below it (the side tilted by 2^-270), and two ring sets along sides:
    # put a rounding below the side, their pieces' midpoints rounded back
    # onto it.
    "edge-from-a-row-side-to-below-it": grad((3, 4), (0.5625, -1.125), (-2.6355494857885559e-82, -1.125, 2.625, 0.0), (0.0, 0.0), [("rings", [[(-1.125, -1.125), (-1.125, 3.9375), (-3.0, 3.0)]])]),
    "rings-along-row-sides-1": base64.b64decode("AAMFuLjQwLrQwP//wKamyMPD2MPT4Kemw+DDvsPD4Kcsw9jDu7u7u7u7u7u7uyPI4KfD///DvsPQ"),
    "rings-along-row-sides-2": base64.b64decode("AN/f38NDJmpqampqamoUw9/f39/f39/f39/fuLjQyMO+w8PYw9PDw+CnSMPYw8Pgp0jD2A=="),
    # A circle given as an ellipse whose top touches the side between two
    # rows of a mirrored grid: sub-arcs there went to the row above.
    "rim-touching-a-row-side": grad((5, 5), (0.0, 0.0), (-1.0, 0.0, 0.0, 1.0), (1.0, 1.0), [("ellipse", -2.0, 1.5, 2.0, 2.0, 1.0 / 3.0)]),
    # A line across the side between two columns at an angle of 4e-16: the
    # crossing, within the rounding of the pixel frame, moved anywhere.
    "line-across-a-column-side-at-4e-16": grad((4, 3), (0.5625, -1.625), (-1.125, -3.9880951405449095e-16, 3.3125, 3.875), (-0.5625, -1.125), [("disk", -1.5, 0.0, 1.4375), ("halfplane", 0.0, 3.9375, 3.9375, 0.0)]),
    "line-nearly-tangent-to-rim": grad((5, 3), (0.5, -0.5), (1.25, 3.9375, 3.9375, 3.9375), (49.99, -0.5), [("ellipse", 5.0, 0.0, 3.9375, 3.9375, -0.375), ("halfplane", 3.9375, 3.9375, -1.2683645906107077e-30, -0.4375)]),
}


def tree(t):
    """A node of fuzz/segments.cpp's within, in preorder: ("disk", uc, vc, r), ("plane", u0, v0, nu, nv),
    ("band", u1, v1, u2, v2, width), ("or" | "and", operands...), ("minus", a, b) or ("not", t)."""
    neg = 0
    while t[0] == "not":
        t, neg = t[1], neg ^ 1
    prim = {"disk": 0, "plane": 1, "band": 2}
    if t[0] in prim:
        return bytes([neg << 2 | prim[t[0]] << 3]) + reals(t[1:])
    op = {"or": 1, "and": 2, "minus": 3}[t[0]]
    assert len(t) - 1 == 2 or (op != 3 and len(t) - 1 == 3)
    return bytes([op | neg << 2 | (len(t) - 3) << 3]) + b"".join(tree(c) for c in t[1:])


def segment_seed(grid, jac, middle, segments, within=None, window=(0, 0, 0, 0), phase=(2, ()), bad=0, at=0):
    """grid (ny, nx); jac: a preset's index (0 identity, 1 shear, 2 turned, 3 mirror, 4 singular) or four
    values (times 16 of the Jacobian), and the pixel's scale 2^-k as (jac, k); middle: the world point at
    the grid's middle; segments: ("hex", rings, flat_to_flat, gap, angle, (cu, cv), centre_segment,
    missing) or a list of ("polygon", n, uc, vc, r, angle) and ("disk", uc, vc, r); within: a tree;
    window: i0, i1, j0, j1; phase: (the phase byte's low bits, coefficients[, the monomials' bytes]), bad:
    the rows' malformation and at the entry it changes."""
    j, k = jac
    out = bytes([grid[0] - 1, grid[1] - 1, (j if isinstance(j, int) else 5) | k << 3])
    out += b"" if isinstance(j, int) else reals(j)
    out += reals(middle)
    if segments[0] == "hex":
        _, rings, f, gap, angle, centre, middle_segment, missing = segments
        mask = sum(1 << i for i in missing)
        out += bytes([1 | (rings - 1) << 1 | middle_segment << 2 | (gap == 0) << 3]) + reals([f] + ([gap] if gap else []))
        out += reals((angle, *centre)) + bytes([mask & 0xFF, mask >> 8])
    else:
        out += bytes([0, len(segments)])
        for kind, *p in segments:
            if kind == "disk":
                out += bytes([1]) + reals(p)
            else:
                out += bytes([(p[0] - 3) << 1]) + reals(p[1:])
    out += bytes([1]) + tree(within) if within is not None else bytes([0])
    out += bytes(window) + bytes([phase[0] | bad << 4, *(phase[2] if len(phase) > 2 else ())])
    return out + reals(phase[1]) + bytes([at])


SPIDERS = ("or", ("band", 0.5, 0.0, 2.75, 0.0, 0.0625), ("band", -0.25, 0.4375, -1.375, 2.375, 0.0625),
           ("band", -0.25, -0.4375, -1.375, -2.375, 0.0625))
PUPIL = ("minus", ("minus", ("disk", 0.0, 0.0, 2.5), ("disk", 0.0, 0.0, 0.5)), SPIDERS)
PTT = [v for k in range(18) for v in (k / 16 - 0.5, 0.25 - k / 32, 0.125)]  # piston, tip, tilt
SEGMENTS = {
    # Two rings of hexagons with gaps about a missing centre one, within a
    # rim less an obscuration and three spiders, on a turned 40 x 40 grid.
    "hexagon-ring-gaps": segment_seed((40, 40), (2, 3), (0.0625, -0.125), ("hex", 2, 1.0, 0.0625, 0.0, (0.0, 0.0), 0, ()),
                                      PUPIL, window=(3, 20, 5, 30), phase=(2, PTT)),
    # Gap 0: neighbours share their vertices bit for bit, turned, a centre
    # segment and two missing; within an intersection (its operands
    # flattened into seg & within's), a half-plane among them.
    "hexagon-gap-zero": segment_seed((36, 40), (1, 3), (0.0, 0.0), ("hex", 2, 1.0, 0.0, 0.3, (0.125, -0.0625), 1, (3, 10)),
                                     ("and", ("disk", 0.0, 0.0, 2.25), ("not", ("disk", 0.0, 0.0, 0.5)), ("plane", 0.0, -2.0, 0.25, 1.0)),
                                     phase=(2, PTT + PTT[:3])),
    # A segment far outside the grid and one across its corner.
    "segment-outside-grid": segment_seed((12, 16), (0, 2), (0.0, 0.0), [("polygon", 6, 50.0, 50.0, 2.0, 0.5), ("disk", -10.0, 3.0, 1.0),
                                                                      ("polygon", 5, -2.0, -1.5, 0.75, 0.0)],
                                         ("disk", 0.0, 0.0, 3.0), window=(0, 12, 0, 16), phase=(1, (0.5, 1.0, -0.25, 2.0, 0.75, 1.5))),
    # A segment wholly inside within, of which it meets none of the boundaries.
    "segment-inside-within": segment_seed((20, 20), (0, 2), (0.0, 0.0), [("polygon", 8, 0.5, 0.25, 0.75, 0.125), ("disk", -1.5, -1.0, 0.5)],
                                          ("minus", ("disk", 0.0, 0.0, 3.5), ("band", 3.0, -3.0, 3.0, 3.0, 0.25)), phase=(2, (1.0, 0.5, -0.5) * 2)),
    # Segments of radius 0 (an empty box: an empty window) and an empty extra window.
    "empty-window": segment_seed((8, 8), (3, 1), (0.0, 0.0), [("polygon", 3, 0.5, 0.5, 0.0, 0.0), ("disk", 0.0, 0.0, 0.0), ("disk", 1.0, 1.0, 1.0)],
                                 ("or", ("disk", 0.0, 0.0, 2.0), ("plane", 0.0, 0.0, 1.0, 0.0)), window=(5, 5, 2, 7)),
    # Segments without within, on a sheared grid given by its values.
    "no-within": segment_seed((10, 14), ((16.0, 4.0, -2.0, 14.0), 1), (0.25, 0.0), [("polygon", 6, 0.0, 0.0, 1.5, 0.0), ("disk", 2.0, 1.0, 1.25)],
                              window=(2, 9, 0, 14), phase=(2, (1.0, -1.0, 0.5, 0.25, 0.5, 2.0))),
    # Malformed rows: unsorted (accepted), a pixel index at the grid's end, -1
    # (refused).
    "phase-unsorted": segment_seed((12, 12), (0, 2), (0.0, 0.0), [("disk", 0.0, 0.0, 1.25)], ("disk", 0.0, 0.0, 2.0),
                                   phase=(2, (0.5, 1.0, -1.0)), bad=4, at=5),
    "phase-index-outside": segment_seed((12, 12), (0, 2), (0.0, 0.0), [("disk", 0.0, 0.0, 1.25)], ("disk", 0.0, 0.0, 2.0),
                                        phase=(2, (0.5, 1.0, -1.0)), bad=1, at=3),
    # Higher terms (1, x^2, x y, y^3: the general path) over a row whose entries are reversed.
    "phase-higher-terms": segment_seed((12, 12), (1, 2), (0.0, 0.0), [("disk", 0.0, 0.0, 1.25)], ("disk", 0.0, 0.0, 2.0),
                                       phase=(8 | 3, (0.5, -1.0, 0.25, 2.0), (0, 2, 6, 15)), bad=4, at=7),
    "phase-index-negative": segment_seed((12, 12), (0, 2), (0.0, 0.0), [("disk", 0.0, 0.0, 1.25)], ("disk", 0.0, 0.0, 2.0),
                                         phase=(1, (0.5, 1.0)), bad=2, at=0),
    # Found by the fuzzer (a known fault, fuzz/segments.cpp's kResidue): a
    # pentagon within a band across the whole grid; the whole grid holds
    # 2^-54 right of the pentagon in the row that the band's level edge
    # enters, where the intersection is empty, and the segment's window
    # stops short of it.
    "residue-right-of-segment": segment_seed((12, 12), (0, 2), (0.0, 0.0), [("polygon", 5, -1.75, 0.0625, 2.0, 1.0)],
                                             ("band", -50.0, 2.5625, 2.5625, 2.5625, 2.5625)),
    # Found by the fuzzer before the affine sweep bounded its strips: disks
    # whose rims touch a band's edge from below, on a 36 x 40 grid (30 s).
    "rims-touching-band-edge": base64.b64decode("IycZwMDAwA9XGnrCv8gIwPDwV8Sg4+Pjqanj4+Pj4+MAAAAAAAAAABp6wgAAAAAAAAAAAAAAAAAAAOPj4751dXW7wMAAAQEQwMAAAYmp//////////////+pqampqampqampAAAAABp6wgAAAAAgAAWpqampqampqampqampqampqampqQAAAAAaesIAAwAAACAABfBXxKDj4+MAAAA="),
    # Found by the fuzzer before the affine sweep bounded its strips: a disk
    # inside another that it touches but for 1e-13, on a sheared 36 x 40
    # grid (18 s).
    "rims-nearly-touching": segment_seed((36, 40), ((2.0, 1.0, -0.5, 2.5), 0), (0.0, 0.0), [("polygon", 6, 0.5, -0.5, 1.0, 0.0)],
                                         ("or", ("disk", 1e-6, -8.0, 8.0), ("disk", 0.0, -1.0, 1.0))),
}


def main():
    for name, seeds in (("kernels", KERNELS), ("disk", DISK), ("disk_sums", DISK_SUMS), ("poly", POLY),
                        ("polygon", POLYGON), ("shapes", SHAPES), ("grad", GRAD),
                        ("segments", SEGMENTS)):
        d = HERE / "corpus" / name
        d.mkdir(parents=True, exist_ok=True)
        for f in d.iterdir():
            f.unlink()
        for label, data in seeds.items():
            (d / label).write_bytes(data)
        print(f"{d}: {len(seeds)} seeds")


if __name__ == "__main__":
    main()
