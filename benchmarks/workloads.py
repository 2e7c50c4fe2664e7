"""The benchmarks' workloads, their contenders and checks, and the targets on them.

WORKLOADS is the table; harness.Workload says what an entry holds. A new
workload is one entry, its data function and whatever contender or check
functions the ones below do not already cover; a target on it is one row
of TARGETS. The contenders:

- fenwok: the shipped module, at whatever SIMD target it dispatches to,
  and the package's functions over NumPy arrays (fenwok.pixel_frac ...),
  which the scaling table runs at every worker count;
- fenwok's scalar loop and each SIMD target alone, from the target-control
  build (absent without it);
- bounds: a loop that reads the kernel's input arrays and writes its output
  array, memset, and the half-plane kernel's divider bound (bounds.cpp);
- peers: a NumPy transcription (npkernels.py), photutils' exact circular
  overlap, and skimage, matplotlib, shapely, OpenCV and Pillow for masks.
"""

import ctypes
import math
import statistics
import sys
import time
import types

import numpy as np

import npkernels
from harness import ROOT, Contender, Target, Workload, addr, at_workers, bits, cores, ns_per_point, skipped_counts, worker_counts

# ---------------------------------------------------------------------------
# Workload data


def random_jacobians(rng, n):
    """Rotated, sheared, anisotropically scaled and sometimes mirrored pixels."""
    th = rng.uniform(0, 2 * np.pi, n)
    s1 = np.exp(rng.uniform(np.log(0.5), np.log(2.0), n))
    s2 = np.exp(rng.uniform(np.log(0.5), np.log(2.0), n))
    sh = rng.uniform(-0.7, 0.7, n)
    mirror = np.where(rng.random(n) < 0.5, -1.0, 1.0)
    c, s = np.cos(th), np.sin(th)
    # R(th) @ [[s1, sh*s2], [0, s2]] @ diag(1, mirror)
    return c * s1, (c * sh * s2 - s * s2) * mirror, s * s1, (s * sh * s2 + c * s2) * mirror


def grid_pixels(side, jac, bend=None):
    """A side x side image: pixel-frame centres on the integers, world centres by one affine map.

    bend ((a, b, c), (d, e, f)), where given, adds a quadratic to the map,
    U += (a x^2 + b x y + c y^2) / side and V += (d x^2 + e x y + f y^2) / side,
    and the Jacobian becomes its derivative, different at every pixel.
    """
    y, x = np.divmod(np.arange(side * side, dtype=np.float64), side)
    j00, j01, j10, j11 = jac
    u = j00 * x + j01 * y + 0.125
    v = j10 * x + j11 * y - 0.0625
    if bend is None:
        ones = np.ones(side * side)
        return dict(x=x, y=y, u=u, v=v, dudx=ones * j00, dudy=ones * j01, dvdx=ones * j10, dvdy=ones * j11)
    (a, b, c), (d, e, f) = bend
    u += (a * x * x + b * x * y + c * y * y) / side
    v += (d * x * x + e * x * y + f * y * y) / side
    return dict(x=x, y=y, u=u, v=v, dudx=j00 + (2 * a * x + b * y) / side, dudy=j01 + (b * x + 2 * c * y) / side,
                dvdx=j10 + (2 * d * x + e * y) / side, dvdy=j11 + (e * x + 2 * f * y) / side)  # fmt: skip


PIX = ("u", "v", "x", "y", "dudx", "dudy", "dvdx", "dvdy")  # the kernel's array order
CIRC = ("x", "y", "u", "v")  # the circle's and the strut's centre order
JAC = ("dudx", "dudy", "dvdx", "dvdy")
IMAGE_JAC = (1.02, 0.05, -0.03, 0.98)  # a mildly sheared, rotated and stretched grid
# A distortion that moves the corners of the image by up to a tenth of its
# side and changes the Jacobian by up to 8% across it: a neighbour's
# Jacobian differs by 1e-5 or more, far above rounding.
BEND = ((0.03, -0.02, 0.015), (-0.025, 0.02, 0.03))


def star(n_vert, cx, cy, r_of_k, phase=0.0):
    k = np.arange(n_vert)
    t = phase + 2 * np.pi * k / n_vert
    r = r_of_k(k)
    return cx + r * np.cos(t), cy + r * np.sin(t)


def kernel_data(ctx, title, n, call, package, streamed, numpy_fn, **rest):
    """A kernel workload's namespace: call(module, out) runs the raw kernel into out,
    package(out, workers) the package's function; streamed are its per-pixel input
    arrays, numpy_fn its NumPy transcription. ref names the contender whose output
    the checks take for fenwok's."""
    output = lambda: np.full(n, -1.0)  # noqa: E731
    return types.SimpleNamespace(title=title, points=n, call=call, package=package, output=output, streamed=streamed,
                                 numpy=numpy_fn, raw=lambda: raw_output(ctx, call, output), ref="fenwok", **rest)  # fmt: skip


def raw_output(ctx, call, output):
    """The raw module's one-thread result, for the checks."""
    o = output()
    call(ctx.fw, o)
    return o


def pixel_frac_random(ctx):
    n = max(1024, int((1 << 22) * ctx.scale**2))
    rng = np.random.default_rng(61)
    dudx, dudy, dvdx, dvdy = random_jacobians(rng, n)
    fr = npkernels.footprint_radius(dudx, dudy, dvdx, dvdy)
    # One edge through (0.3, -0.2); its covered side points along (nu, -nv).
    u0, v0, phi = 0.3, -0.2, 0.7
    nu, nv = math.cos(phi), math.sin(phi)
    along = rng.uniform(-1000, 1000, n)
    off = rng.uniform(-1.0, 1.0, n) * fr  # the pixel reaches at most 0.71 fr from its centre
    a = dict(u=u0 + along * nv + off * nu, v=v0 + along * nu - off * nv,
             x=rng.uniform(0, 4096, n), y=rng.uniform(0, 4096, n),
             dudx=dudx, dudy=dudy, dvdx=dvdx, dvdy=dvdy)  # fmt: skip
    ins = [addr(a[k]) for k in PIX]

    def call(m, o):
        m.pixel_frac(u0, v0, nu, nv, *ins, addr(o), n)

    def package(o, w):
        return ctx.pkg.pixel_frac(u0, v0, nu, nv, *(a[k] for k in PIX), out=o, workers=w)

    npfn = lambda: npkernels.pixel_frac(u0, v0, nu, nv, *(a[k] for k in PIX))  # noqa: E731
    return kernel_data(ctx, f"pixel_frac, shared edge, {n:,} random pixels", n, call, package, [a[k] for k in PIX],
                       npfn, a=a, edge=(u0, v0, nu, nv))  # fmt: skip


def pixel_frac_each(ctx):
    n = max(1024, int((1 << 22) * ctx.scale**2))
    rng = np.random.default_rng(62)
    dudx, dudy, dvdx, dvdy = random_jacobians(rng, n)
    fr = npkernels.footprint_radius(dudx, dudy, dvdx, dvdy)
    u, v = rng.uniform(-1000, 1000, n), rng.uniform(-1000, 1000, n)
    phi = rng.uniform(0, 2 * np.pi, n)
    off = rng.uniform(-1.0, 1.0, n) * fr
    a = dict(u0=u - off * np.cos(phi), v0=v + off * np.sin(phi), nu=np.cos(phi), nv=np.sin(phi), u=u, v=v,
             x=rng.uniform(0, 4096, n), y=rng.uniform(0, 4096, n), dudx=dudx, dudy=dudy, dvdx=dvdx, dvdy=dvdy)  # fmt: skip
    keys = ("u0", "v0", "nu", "nv", *PIX)
    ins = [addr(a[k]) for k in keys]

    def call(m, o):
        m.pixel_frac(*ins, addr(o), n)

    def package(o, w):
        return ctx.pkg.pixel_frac(*(a[k] for k in keys), out=o, workers=w)

    npfn = lambda: npkernels.pixel_frac(*(a[k] for k in keys))  # noqa: E731
    return kernel_data(ctx, f"pixel_frac, an edge per pixel, {n:,} random pixels", n, call, package,
                       [a[k] for k in keys], npfn)  # fmt: skip


def pixel_frac_image(ctx, side=2048, bend=None, what=""):
    """An image crossed by one edge; bend as in grid_pixels, what to add to the title."""
    side = max(32, int(side * ctx.scale))
    n = side * side
    a = grid_pixels(side, IMAGE_JAC, bend)
    ins = [addr(a[k]) for k in PIX]
    # One edge across the whole image, through its centre.
    u0, v0 = float(a["u"][n // 2 + side // 2]) + 0.3, float(a["v"][n // 2 + side // 2]) - 0.1
    nu, nv = math.cos(0.3), math.sin(0.3)

    def call(m, o):
        m.pixel_frac(u0, v0, nu, nv, *ins, addr(o), n)

    def package(o, w):
        return ctx.pkg.pixel_frac(u0, v0, nu, nv, *(a[k] for k in PIX), out=o, workers=w)

    npfn = lambda: npkernels.pixel_frac(u0, v0, nu, nv, *(a[k] for k in PIX))  # noqa: E731
    return kernel_data(ctx, f"pixel_frac, {side}x{side} image crossed by one edge{what}", n, call, package,
                       [a[k] for k in PIX], npfn, a=a, side=side, edge=(u0, v0, nu, nv), function="pixel_frac")  # fmt: skip


def repeated_image(ctx):
    return pixel_frac_image(ctx, what=", one Jacobian repeated")


def distorted_image(ctx):
    return pixel_frac_image(ctx, bend=BEND, what=", a Jacobian per pixel (quadratic distortion)")


def scaling(data, side=None):
    """A workload's data for the scaling table (at that side, where given); the checks read the one-thread call."""

    def make(ctx):
        d = data(ctx) if side is None else data(ctx, side)
        d.ref = at_workers("fenwok", 1)
        return d

    return make


def circle(ctx, side=2048):
    side = max(32, int(side * ctx.scale))
    n = side * side
    radius = 700.0 * side / 2048
    uc, vc = side / 2 - 0.7, side / 2 + 0.6
    a = grid_pixels(side, (1.0, 0.0, 0.0, 1.0))
    a["u"], a["v"] = a["x"], a["y"]  # identity pixels, as photutils has them
    ins = [addr(a[k]) for k in CIRC]
    jac = [addr(a[k]) for k in JAC]

    def call(m, o):
        m.enclosed_circle(*ins, uc, vc, radius, *jac, addr(o), n)

    def package(o, w):
        return ctx.pkg.enclosed_circle(*(a[k] for k in CIRC), uc, vc, radius, *(a[k] for k in JAC), out=o, workers=w)

    npfn = lambda: npkernels.enclosed_circle(*(a[k] for k in CIRC), uc, vc, radius, *(a[k] for k in JAC))  # noqa: E731
    return kernel_data(ctx, f"enclosed_circle, {side}x{side} disk of radius {radius:g}", n, call, package,
                       [a[k] for k in CIRC + JAC], npfn, side=side, centre=(uc, vc), radius=radius)  # fmt: skip


def strut(ctx):
    side = max(32, int(2048 * ctx.scale))
    n = side * side
    a = grid_pixels(side, IMAGE_JAC)
    ins = [addr(a[k]) for k in CIRC]
    jac = [addr(a[k]) for k in JAC]
    # Two parallel edges 24 pixels apart across the image, limited to a disk
    # wider than the image.
    cu, cv = float(a["u"].mean()), float(a["v"].mean())
    width, phi = 24.0 * side / 2048, 0.4
    nu, nv = math.cos(phi), math.sin(phi)  # covered side along (nu, -nv)
    s = (1.3 * side, cu - 0.5 * width * nu, cv + 0.5 * width * nv, nu, nv, cu + 0.5 * width * nu, cv - 0.5 * width * nv, nu, nv)

    def call(m, o):
        m.enclosed_strut(*ins, *s, *jac, addr(o), n)

    def package(o, w):
        return ctx.pkg.enclosed_strut(*(a[k] for k in CIRC), *s, *(a[k] for k in JAC), out=o, workers=w)

    npfn = lambda: npkernels.enclosed_strut(*(a[k] for k in CIRC), *s, *(a[k] for k in JAC))  # noqa: E731
    return kernel_data(ctx, f"enclosed_strut, {side}x{side} image crossed by a {width:g}-pixel strut", n, call,
                       package, [a[k] for k in CIRC + JAC], npfn)  # fmt: skip


def mask_data(ctx, title, side, px, py, strides):
    """poly_grid_contains on a side x side grid.

    The slow peers are timed on every k-th row (k a power of two, from
    strides); their points are the same points of the same grid, and their
    time is divided by the points they tested.
    """
    import shapely

    gx = np.arange(side, dtype=np.float64)
    gy = np.arange(side, dtype=np.float64)

    def call(m, o):
        m.poly_grid_contains(addr(px), addr(py), px.size, addr(gx), addr(gy), addr(o), side, side)

    def package(o, w):
        return ctx.pkg.poly_grid_contains(px, py, gx, gy, out=o, workers=w)

    output = lambda: np.full((side, side), 7, np.uint8)  # noqa: E731
    sub = {}
    for name, k in strides.items():
        k = max(1, min(k, side // 8))
        sub[name] = k, gy[::k]
    geom = shapely.Polygon(np.stack([px, py], 1))
    shapely.prepare(geom)
    return types.SimpleNamespace(title=f"{title} on a {side}x{side} grid", points=side * side, call=call,
                                 package=package, output=output, raw=lambda: raw_output(ctx, call, output), ref="fenwok",
                                 side=side, px=px, py=py, gx=gx, gy=gy, sub=sub, geom=geom)  # fmt: skip


def star_points(side, cu, cv):
    """The 12-vertex star of the mask and region workloads, about (cu, cv), for a grid of `side`."""
    return star(12, cu + 0.31, cv - 0.27, lambda k: np.where(k % 2 == 0, 0.46, 0.2) * side, phase=0.05)


def random_points(side):
    """The 1000-vertex random polygon of the mask and region workloads, for a grid of `side`."""
    rng = np.random.default_rng(63)
    c = side / 2
    n_vert = 1000
    jitter = rng.uniform(-0.4, 0.4, n_vert)
    radii = rng.uniform(0.15, 0.48, n_vert) * side
    # Star-shaped about its centre, with strictly increasing angles: simple.
    t = 2 * np.pi * (np.arange(n_vert) + jitter) / n_vert
    return c + 0.13 + radii * np.cos(t), c - 0.21 + radii * np.sin(t)


def star_polygon(ctx):
    side = max(64, int(4096 * ctx.scale))
    px, py = star_points(side, side / 2, side / 2)
    return mask_data(ctx, "poly_grid_contains, 12-vertex star", side, px, py, {"skimage": 16, "matplotlib": 16, "shapely": 16})


def random_polygon(ctx):
    side = max(64, int(4096 * ctx.scale))
    px, py = random_points(side)
    return mask_data(ctx, "poly_grid_contains, 1000-vertex random simple polygon", side, px, py,
                     {"skimage": 64, "matplotlib": 64, "shapely": 16})  # fmt: skip


# Exact polygon coverage. The polygons are the masks' star and random
# polygon, given in the pixel frame of an affine grid and carried into the
# world frame by the grid's map (the demo's: a rotation by 20 degrees after a
# shear of 0.25); cairo and photutils get them in the pixel frame, where a
# pixel is the unit square and the fractions are the same.
_C, _S = math.cos(math.radians(20.0)), math.sin(math.radians(20.0))
SHEARED = (_C, _C * 0.25 - _S, _S, _S * 0.25 + _C)
POLY_ORIGIN = (0.125, -0.0625)


def polygon_data(ctx, title, side, px, py, jac, rows):
    """PixelGrid.region on a side x side affine grid of Jacobian jac; shapely times the pixels of `rows` rows in all."""
    import shapely

    a, b, c, e = jac
    u0, v0 = POLY_ORIGIN
    ring = np.stack([u0 + a * px + b * py, v0 + c * px + e * py], 1)
    grid = ctx.pkg.PixelGrid((side, side), origin=POLY_ORIGIN, jacobian=((a, b), (c, e)))
    det = abs(a * e - b * c)
    k = max(1, side // rows)
    sample = np.arange(0, side, k)
    # The sampled pixels' parallelograms in the world frame.
    yy, xx = np.meshgrid(sample.astype(float), np.arange(side, dtype=float), indexing="ij")
    cu, cv = u0 + a * xx + b * yy, v0 + c * xx + e * yy
    corners = [(cu + a * sx + b * sy, cv + c * sx + e * sy) for sx, sy in ((-0.5, -0.5), (0.5, -0.5), (0.5, 0.5), (-0.5, 0.5))]
    quads = shapely.polygons(np.stack([np.stack(q, -1) for q in corners], -2).reshape(-1, 4, 2))
    geom = shapely.Polygon(ring)
    shapely.prepare(geom)

    def package(o, w):
        return grid.region(ring, out=o, workers=w)

    return types.SimpleNamespace(title=f"{title} on a {side}x{side} sheared, rotated grid", points=side * side,
                                 side=side, ring=ring, px=px, py=py, det=det, package=package,
                                 output=lambda: np.full((side, side), -1.0), sample=sample, quads=quads, geom=geom,
                                 exact_area=abs(float(np.dot(ring[:, 0], np.roll(ring[:, 1], -1)) -
                                                      np.dot(np.roll(ring[:, 0], -1), ring[:, 1]))) / 2)  # fmt: skip


def star_region(ctx):
    side = max(64, int(4096 * ctx.scale))
    px, py = star_points(side, side / 2, side / 2)
    return polygon_data(ctx, "PixelGrid.region, 12-vertex star", side, px, py, SHEARED, rows=4)


def random_region(ctx):
    side = max(64, int(4096 * ctx.scale))
    px, py = random_points(side)
    return polygon_data(ctx, "PixelGrid.region, 1000-vertex random simple polygon", side, px, py, SHEARED, rows=2)


def identity_star(ctx):
    side = max(64, int(2048 * ctx.scale))
    px, py = star_points(side, side / 2, side / 2)
    d = polygon_data(ctx, "PixelGrid.region, 12-vertex star, identity pixels", side, px, py, (1.0, 0.0, 0.0, 1.0), rows=1)
    d.title = d.title.replace(" sheared, rotated", "")
    d.photutils_rows = side  # every row
    return d


def identity_random(ctx):
    side = max(64, int(2048 * ctx.scale))
    px, py = random_points(side)
    d = polygon_data(ctx, "PixelGrid.region, 1000-vertex random simple polygon, identity pixels", side, px, py,
                     (1.0, 0.0, 0.0, 1.0), rows=1)  # fmt: skip
    d.title = d.title.replace(" sheared, rotated", "")
    d.photutils_rows = 8  # photutils' exact overlap takes microseconds a pixel here
    return d


def distorted_star(ctx):
    """polygon_frac on an image whose Jacobian varies per pixel (the quadratic distortion of the distortion table)."""
    import shapely

    side = max(64, int(2048 * ctx.scale))
    n = side * side
    a = grid_pixels(side, IMAGE_JAC, BEND)
    cu, cv = float(a["u"][n // 2 + side // 2]), float(a["v"][n // 2 + side // 2])
    px, py = star_points(side, cu, cv)
    ring = np.stack([px, py], 1)
    ins = [a[k] for k in ("u", "v", *JAC)]

    def package(o, w):
        return ctx.pkg.polygon_frac(*ins[:2], ring, *ins[2:], out=o, workers=w)

    return types.SimpleNamespace(title=f"polygon_frac, 12-vertex star on a {side}x{side} image with a Jacobian per pixel",
                                 points=n, side=side, ring=ring, a=a, streamed=ins, package=package,
                                 output=lambda: np.full(n, -1.0), geom=shapely.Polygon(ring))  # fmt: skip


DASK_THREADS = (1, 4)


def dask_disk(ctx):
    """The README's dask example: enclosed_circle over a lazy affine grid, built block by block."""
    import dask.array as da

    side, chunk = max(64, int(8192 * ctx.scale)), max(16, int(2048 * ctx.scale))
    jac = (1.0, 0.3, 0.0, 1.0)
    u0, v0, radius = -5000.0 * side / 8192, -4096.0 * side / 8192, 3000.0 * side / 8192

    def world(x, y):
        return u0 + jac[0] * x + jac[1] * y, v0 + jac[2] * x + jac[3] * y

    y, x = da.indices((side, side), dtype=np.float64, chunks=chunk)
    lazy = da.map_blocks(ctx.pkg.enclosed_circle, x, y, *world(x, y), 0.0, 0.0, radius, *jac, dtype=np.float64)

    def direct():
        # The same grid as a row and a column; u and v come out element for
        # element as the blocks compute them.
        x = np.arange(side, dtype=np.float64)
        y = x[:, None]
        return ctx.pkg.enclosed_circle(x, y, *world(x, y), 0.0, 0.0, radius, *jac)

    return types.SimpleNamespace(title=f"enclosed_circle through dask map_blocks, {side}x{side} grid in {chunk}x{chunk} chunks",
                                 points=side * side, lazy=lazy, direct=direct, output=lambda: np.full((side, side), -1.0),
                                 radius=radius, det=abs(jac[0] * jac[3] - jac[1] * jac[2]))  # fmt: skip


# ---------------------------------------------------------------------------
# Exact disks and ellipses: fenwok.disk_frac and ellipse_frac, through
# fenwok._core (one thread). call(core, out) runs the raw binding into out;
# a constant Jacobian goes in as four numbers, so the kernel reads u and v.

DISK_JAC = (1.0, 0.3, 0.0, 1.0)  # the sheared grid of the disk targets


def disk_kernel_data(title, n, call, streamed, **rest):
    return types.SimpleNamespace(title=title, points=n, call=call, output=lambda: np.full(n, -1.0),
                                 streamed=streamed, **rest)  # fmt: skip


def grid_centre(side, jac):
    """World centre of the side x side grid of grid_pixels, nudged off the pixel lattice."""
    c = (side - 1) / 2
    return jac[0] * c + jac[1] * c + 0.125 + 0.31, jac[2] * c + jac[3] * c - 0.0625 - 0.27


def disk_sheared(ctx):
    side = max(32, int(2048 * ctx.scale))
    n, radius = side * side, 700.0 * side / 2048
    a = grid_pixels(side, DISK_JAC)
    u, v = a["u"], a["v"]
    uc, vc = grid_centre(side, DISK_JAC)
    call = lambda core, o: core.disk_frac(u, v, uc, vc, radius, *DISK_JAC, o, 1, False)  # noqa: E731
    return disk_kernel_data(f"disk_frac, {side}x{side} sheared grid, disk of radius {radius:g}", n, call, [u, v],
                            shape=("disk", uc, vc, radius), jac=DISK_JAC)  # fmt: skip


def disk_identity(ctx):
    side = max(32, int(2048 * ctx.scale))
    n, radius = side * side, 700.0 * side / 2048
    uc, vc = side / 2 - 0.7, side / 2 + 0.6
    a = grid_pixels(side, (1.0, 0.0, 0.0, 1.0))
    u, v = a["x"], a["y"]  # identity pixels, as photutils has them
    call = lambda core, o: core.disk_frac(u, v, uc, vc, radius, 1.0, 0.0, 0.0, 1.0, o, 1, False)  # noqa: E731
    return disk_kernel_data(f"disk_frac, {side}x{side} square pixels, disk of radius {radius:g}", n, call, [u, v],
                            side=side, centre=(uc, vc), radius=radius)  # fmt: skip


def disk_rim(ctx):
    # Centres spread over the disk of radius R + 2 about the disk's centre:
    # about a third of the pixels cross the rim.
    n = max(1024, int((1 << 22) * ctx.scale**2))
    rng = np.random.default_rng(67)
    jac = random_jacobians(rng, n)
    radius, uc, vc = 3.0, 0.3, -0.2
    r = (radius + 2.0) * np.sqrt(rng.random(n))
    phi = rng.uniform(0, 2 * np.pi, n)
    u, v = uc + r * np.cos(phi), vc + r * np.sin(phi)
    call = lambda core, o: core.disk_frac(u, v, uc, vc, radius, *jac, o, 1, False)  # noqa: E731
    return disk_kernel_data(f"disk_frac, {n:,} random pixels about a disk of radius 3", n, call, [u, v, *jac],
                            u=u, v=v, jac=jac, shape=("disk", uc, vc, radius))  # fmt: skip


def ellipse_sheared(ctx):
    side = max(32, int(2048 * ctx.scale))
    n, a_, b_ = side * side, 700.0 * side / 2048, 300.0 * side / 2048
    g = grid_pixels(side, DISK_JAC)
    u, v = g["u"], g["v"]
    uc, vc = grid_centre(side, DISK_JAC)
    call = lambda core, o: core.ellipse_frac(u, v, uc, vc, a_, b_, 0.6, *DISK_JAC, o, 1, False)  # noqa: E731
    disk = lambda core, o: core.disk_frac(u, v, uc, vc, a_, *DISK_JAC, o, 1, False)  # noqa: E731
    return disk_kernel_data(f"ellipse_frac, {side}x{side} sheared grid, a = {a_:g}, b = {b_:g}, turned 0.6",
                            n, call, [u, v], disk=disk, shape=("ellipse", uc, vc, a_, b_, 0.6), jac=DISK_JAC)  # fmt: skip


def _shipped_core():
    import fenwok  # the shipped build's package (load_shipped put it first on sys.path)

    return fenwok._core


def disk_shipped(ctx, d):
    core, o = _shipped_core(), d.output()
    return Contender("fenwok", "fenwok", lambda: (d.call(core, o), o)[1], d.points)


def disk_scalar_loop(ctx, d):
    if not hasattr(ctx, "tg_core"):
        import harness

        ctx.tg_core = harness.load_targets_core(ctx.tg)
    tc = ctx.tg_core
    if tc is None:
        return None
    o = d.output()

    def sc():
        tc._use_target(0)
        try:
            d.call(tc, o)
        finally:
            tc._use_target(ctx.targets[0][1])
        return o

    return Contender("fenwok scalar loop", "scalar", sc, d.points)


def disk_stream_bound(ctx, d):
    n, o, ins = d.points, np.full(d.points, -1.0), [addr(a) for a in d.streamed]
    name = f"bound: stream {len(ins)} in, 1 out"
    one = ctx.b.stream2 if len(ins) == 2 else ctx.b.stream6
    a = d.streamed

    def check(got):
        want = a[0] + a[1] if len(a) == 2 else ((a[0] + a[1]) + (a[2] + a[3])) + (a[4] + a[5])
        assert np.array_equal(bits(got), bits(want)), f"{name}: not the sums of its inputs"

    return Contender(name, "bound", lambda: (one(*ins, addr(o), n), o)[1], n, check=check)


def disk_tangent_peer(ctx, d):
    import fenwok

    _, uc, vc, radius = d.shape
    o = d.output()
    fn = lambda: fenwok.enclosed_circle(0.0, 0.0, d.u, d.v, uc, vc, radius, *d.jac, out=o, workers=1)  # noqa: E731
    return Contender("fenwok enclosed_circle (tangent line)", "peer", fn, d.points)


def disk_same_grid(ctx, d):
    core, o = _shipped_core(), d.output()
    return Contender("fenwok disk_frac, same grid (radius a)", "peer", lambda: (d.disk(core, o), o)[1], d.points)


def photutils_disk(ctx, d):
    from photutils.geometry import circular_overlap_grid

    (uc, vc), side = d.centre, d.side
    ext = (-0.5 - uc, side - 0.5 - uc, -0.5 - vc, side - 0.5 - vc)
    return Contender("photutils circular_overlap_grid (exact)", "peer",
                     lambda: circular_overlap_grid(*ext, side, side, d.radius, 1, 1), d.points)  # fmt: skip


# ---------------------------------------------------------------------------
# Contenders: make(ctx, d) -> Contender, a list of them, or None


def shipped(ctx, d):
    """The shipped module: d.call(module, out) into an array from d.output()."""
    o = d.output()

    def fw():
        d.call(ctx.fw, o)
        return o

    return Contender("fenwok", "fenwok", fw, d.points)


def scalar_loop(ctx, d):
    if ctx.tg is None:
        return None
    o = d.output()

    def sc(m):
        d.call(m, o)
        return o

    return Contender("fenwok scalar loop", "scalar", ctx.scalar(sc), d.points)


def each_target(ctx, d):
    """Every SIMD target of the targets build, each with an output array of its own."""
    cs = []
    for name, b in ctx.targets:
        if b == 0:
            continue
        o = d.output()

        def one(m, o=o):
            d.call(m, o)
            return o

        cs.append(Contender(f"fenwok, target {name} only", "target", ctx.scalar(one, b), d.points))
    return cs


def stream_sums(arrays):
    """What the stream bounds write: the sum of their inputs, added in their order."""
    pair = lambda k: arrays[k] + arrays[k + 1]  # noqa: E731
    if len(arrays) == 6:
        return (pair(0) + pair(2)) + pair(4)
    eight = (pair(0) + pair(2)) + (pair(4) + pair(6))
    return eight if len(arrays) == 8 else eight + (pair(8) + pair(10))


def stream_bound(ctx, d, workers=None):
    """Reads the kernel's d.streamed input arrays (6, 8 or 12) and writes an output array.

    With workers, the loop on that many threads, each on a contiguous chunk.
    """
    n, o = d.points, np.full(d.points, -1.0)
    ins = [addr(a) for a in d.streamed]
    name = at_workers(f"bound: stream {len(ins)} in, 1 out", workers)
    b = ctx.b
    # stream12 and the threaded stream6 take an array of the input addresses.
    if len(ins) == 12:
        one, on, one_ins, on_ins = b.stream12, b.stream12_threads, [(ctypes.c_void_p * 12)(*ins)], [(ctypes.c_void_p * 12)(*ins)]
    elif len(ins) == 6:
        one, on, one_ins, on_ins = b.stream6, b.stream6_threads, ins, [(ctypes.c_void_p * 6)(*ins)]
    else:
        one, on, one_ins, on_ins = b.stream8, b.stream8_threads, ins, ins

    def check(got):
        assert np.array_equal(bits(got), bits(stream_sums(d.streamed))), f"{name}: not the sums of its inputs"

    if workers is None:
        fn = lambda: (one(*one_ins, addr(o), n), o)[1]  # noqa: E731
    else:
        fn = lambda w: (on(*on_ins, addr(o), n, w), o)[1]  # noqa: E731
    return Contender(name, "bound", fn, n, workers=workers, check=check)


def memset_bound(ctx, d, workers=None):
    """memset of an array like fenwok's output (d.output()), to 0."""
    o = d.output()
    o.fill(7)
    size, name = o.nbytes, at_workers("bound: memset", workers)

    def check(got):
        assert not got.any(), f"{name}: not all zero"

    if workers is None:
        fn = lambda: (ctx.b.fill(addr(o), size, 0), o)[1]  # noqa: E731
    else:
        fn = lambda w: (ctx.b.fill_threads(addr(o), size, 0, w), o)[1]  # noqa: E731
    return Contender(name, "bound", fn, d.points, workers=workers, check=check)


DIV_BLOCK = 512  # doubles: the divider bound's block, in L1
_div_in = np.linspace(1.0, 2.0, DIV_BLOCK)
_div_out = np.zeros(DIV_BLOCK)


def divider_bound(ctx, d):
    reps = max(1, d.points // DIV_BLOCK)
    fn = lambda: (ctx.b.divide(addr(_div_in), addr(_div_out), DIV_BLOCK, reps), _div_out)[1]  # noqa: E731

    def check(got):
        x = _div_in
        want = (((1.5 / x + 2.5 / x) + (3.5 / x + 4.5 / x)) + ((5.5 / x + 6.5 / x) + (7.5 / x + 8.5 / x))) + np.sqrt(x)
        assert np.array_equal(bits(got), bits(want)), "divider bound: not its quotients and root"

    return Contender("bound: 8 divisions + 1 sqrt, in cache", "compute", fn, reps * DIV_BLOCK, check=check)


def package_one_thread(ctx, d):
    """The package's function (fenwok.pixel_frac ...) on the calling thread."""
    o = d.output()
    return Contender(f"fenwok.{d.function}", "fenwok", lambda: d.package(o, 1), d.points)


def package_at_each_count(ctx, d):
    """The package's function at every worker count, each into an output of its own."""
    cs = []
    for t in worker_counts():
        o = d.output()
        cs.append(Contender(at_workers("fenwok", t), "fenwok", lambda w, o=o: d.package(o, w), d.points, workers=t))
    return cs


def stream_at_each_count(ctx, d):
    return [stream_bound(ctx, d, t) for t in worker_counts()]


def memset_at_each_count(ctx, d):
    return [memset_bound(ctx, d, t) for t in worker_counts()]


def dask_threads(ctx, d):
    """dask's threaded scheduler on 1 and on 4 threads, storing the blocks into an output of its own."""
    import dask
    import dask.array as da

    cs = []
    for t in DASK_THREADS:
        if t > cores():
            continue  # every_thread_count_the_direct_call says so
        o = d.output()

        def fn(w, o=o):
            with dask.config.set(scheduler="threads", num_workers=w):
                da.store(d.lazy, o, lock=False)
            return o

        cs.append(Contender(at_workers("dask map_blocks", t), "fenwok", fn, d.points, workers=t))
    return cs


def numpy_peer(ctx, d):
    return Contender("NumPy transcription", "peer", d.numpy, d.points)


def photutils_circle(ctx, d):
    from photutils.geometry import circular_overlap_grid

    # photutils centres its circle on the origin; pixel k spans k - 0.5 to k + 0.5.
    (uc, vc), side = d.centre, d.side
    ext = (-0.5 - uc, side - 0.5 - uc, -0.5 - vc, side - 0.5 - vc)
    return Contender("photutils circular_overlap_grid (exact)", "peer",
                     lambda: circular_overlap_grid(*ext, side, side, d.radius, 1, 1), d.points)  # fmt: skip


def cv2_fill(ctx, d):
    import cv2

    cv2.setNumThreads(1)
    img = np.zeros((d.side, d.side), np.uint8)
    # OpenCV takes fixed-point vertices: 8 fractional bits.
    pts = [np.round(np.stack([d.px, d.py], 1) * 256).astype(np.int32)]

    def ocv():
        img.fill(0)
        cv2.fillPoly(img, pts, 1, cv2.LINE_8, 8)
        return img

    return Contender("cv2.fillPoly", "peer", ocv, d.points)


def pil_polygon(ctx, d):
    import PIL.Image
    import PIL.ImageDraw

    side = d.side
    pil = PIL.Image.new("L", (side, side), 0)
    draw = PIL.ImageDraw.Draw(pil)
    verts = list(zip(d.px.tolist(), d.py.tolist()))

    def pil_fn():
        pil.paste(0, (0, 0, side, side))
        draw.polygon(verts, fill=1)
        return pil

    return Contender("PIL ImageDraw.polygon", "peer", pil_fn, d.points)


def sub_grid(d, peer):
    """The points of every k-th row for that peer, as flat x and y arrays."""
    X, Y = np.meshgrid(d.gx, d.sub[peer][1])
    return X.ravel(), Y.ravel()


def skimage_mask(ctx, d):
    import skimage.draw

    k, rows = d.sub["skimage"]
    sk_poly = np.stack([d.py / k, d.px], 1)  # (row, col); a power-of-two scale is exact
    return Contender("skimage.draw.polygon2mask", "peer", lambda: skimage.draw.polygon2mask((rows.size, d.side), sk_poly),
                     rows.size * d.side, f"1 row in {k}")  # fmt: skip


def matplotlib_path(ctx, d):
    import matplotlib.path

    path = matplotlib.path.Path(np.stack([d.px, d.py], 1), closed=False)
    xy = np.stack(sub_grid(d, "matplotlib"), 1)
    return Contender("matplotlib Path.contains_points", "peer", lambda: path.contains_points(xy), xy.shape[0],
                     f"1 row in {d.sub['matplotlib'][0]}")  # fmt: skip


def shapely_contains(ctx, d):
    import shapely

    x, y = sub_grid(d, "shapely")
    return Contender("shapely.contains_xy (prepared)", "peer", lambda: shapely.contains_xy(d.geom, x, y), x.size,
                     f"1 row in {d.sub['shapely'][0]}")  # fmt: skip


def region_package(ctx, d):
    """The package's exact polygon coverage on one thread (PixelGrid.region, or polygon_frac per pixel)."""
    o = d.output()
    return Contender("fenwok", "fenwok", lambda: d.package(o, 1), d.points)


def cairo_fill(ctx, d):
    """pycairo's anti-aliased even-odd fill of the pixel-frame polygon on an A8 surface (one approximate byte a pixel)."""
    import cairo

    side = d.side
    surface = cairo.ImageSurface(cairo.FORMAT_A8, side, side)
    cr = cairo.Context(surface)
    cr.set_fill_rule(cairo.FILL_RULE_EVEN_ODD)
    # cairo's pixel j spans [j, j + 1]; fenwok's is centred on j.
    verts = list(zip((d.px + 0.5).tolist(), (d.py + 0.5).tolist()))
    view = np.ndarray((side, surface.get_stride()), np.uint8, surface.get_data())[:, :side]

    def fill():
        cr.set_operator(cairo.OPERATOR_SOURCE)
        cr.set_source_rgba(0, 0, 0, 0)
        cr.paint()
        cr.set_operator(cairo.OPERATOR_OVER)
        cr.set_source_rgba(0, 0, 0, 1)
        cr.move_to(*verts[0])
        for v in verts[1:]:
            cr.line_to(*v)
        cr.close_path()
        cr.fill()
        surface.flush()
        return view

    return Contender("pycairo A8 fill", "peer", fill, d.points)


def photutils_polygon(ctx, d):
    """photutils' exact polygon overlap on identity pixels, on d.photutils_rows rows spread over the grid."""
    from photutils.geometry._polygon_overlap import polygon_overlap_grid

    side = d.side
    k = max(1, side // d.photutils_rows)
    rows = np.arange(0, side, k)

    def run():
        return np.vstack([polygon_overlap_grid(-0.5, side - 0.5, r - 0.5, r + 0.5, side, 1, d.px, d.py, 1, 1) for r in rows])

    note = "every row" if k == 1 else f"1 row in {k}"
    return Contender("photutils polygon_overlap_grid (exact)", "peer", run, rows.size * side, note)


def shapely_pixels(ctx, d):
    """shapely's area of each sampled pixel's parallelogram intersected with the polygon, for scale."""
    import shapely

    return Contender("shapely intersection per pixel", "peer", lambda: shapely.area(shapely.intersection(d.quads, d.geom)),
                     len(d.quads), f"{d.sample.size} row{'' if d.sample.size == 1 else 's'}")  # fmt: skip


KERNEL = (shipped, scalar_loop)
SCALING = (package_at_each_count, stream_at_each_count)
MASK = (shipped, scalar_loop, memset_bound, cv2_fill, pil_polygon, skimage_mask, matplotlib_path, shapely_contains)
REGION = (region_package, memset_bound, cairo_fill, shapely_pixels)


# ---------------------------------------------------------------------------
# Checks: check(d, out) -> texts; each asserts what it says


def bit_for_bit(d, out):
    """fenwok against the NumPy transcription, its scalar loop and each SIMD target."""
    got = out["fenwok"]
    what = "NumPy transcription"
    assert np.array_equal(bits(got), bits(out[what])), f"fenwok differs from the {what}"
    yield f"fenwok = {what}, bit for bit"
    if "fenwok scalar loop" in out:
        assert np.array_equal(bits(got), bits(out["fenwok scalar loop"])), "fenwok differs from its scalar loop"
        yield "fenwok = its scalar loop, bit for bit"
    each = [k for k in out if k.startswith("fenwok, target ")]
    for k in each:
        assert np.array_equal(bits(got), bits(out[k])), f"fenwok differs from {k}"
    if each:
        yield "fenwok = each SIMD target of the targets build, bit for bit"


def same_bytes(a, b):
    a, b = np.asarray(a), np.asarray(b)
    return a.dtype == b.dtype and a.shape == b.shape and np.array_equal(a.view(np.uint8), b.view(np.uint8))


def package_is_raw(d, out):
    """The package's one-thread call against the raw module's, and the raw module against the NumPy transcription."""
    raw, name = out["fenwok"], f"fenwok.{d.function}"
    assert same_bytes(out[name], raw), f"{name} differs from the raw module"
    yield f"{name} = the raw module, bit for bit"
    assert same_bytes(raw, d.numpy()), "the raw module differs from the NumPy transcription"
    yield "the raw module = NumPy transcription, bit for bit"


def jacobian_varies(d, out):
    jac = np.stack([d.a[k].reshape(d.side, d.side) for k in JAC], axis=-1)
    for axis in (0, 1):
        lo, hi = (jac[:-1], jac[1:]) if axis == 0 else (jac[:, :-1], jac[:, 1:])
        assert not (bits(lo) == bits(hi)).all(axis=-1).any(), f"neighbours along axis {axis} share a Jacobian"
    yield "no two neighbouring pixels share a Jacobian bit for bit"


def every_count_is_raw(d, out):
    """The package at every worker count against the raw module's one-thread call."""
    counts = worker_counts()
    want = d.raw()
    for t in counts:
        assert same_bytes(out[at_workers("fenwok", t)], want), f"fenwok on {t} threads differs from the raw call"
    d.facts["worker_counts"] = counts
    yield f"fenwok on {', '.join(map(str, counts))} threads = the raw module's one-thread call, bit for bit"
    skipped = skipped_counts(cores())
    if skipped:
        yield f"not measured: {', '.join(map(str, skipped))} threads (this machine has {cores()} cores)"


def every_thread_count_the_direct_call(d, out):
    want = d.direct()
    ran = [t for t in DASK_THREADS if t <= cores()]
    for t in ran:
        assert same_bytes(out[at_workers("dask map_blocks", t)], want), f"dask on {t} threads differs from the direct call"
    yield f"dask on {' and '.join(map(str, ran))} threads = one direct call on the whole grid, bit for bit"
    if len(ran) < len(DASK_THREADS):
        yield f"not measured: {DASK_THREADS[-1]} threads (this machine has {cores()} cores)"
    area = float(want.sum()) * d.det
    disk = math.pi * d.radius**2
    assert abs(area - disk) <= 1e-5 * disk, (area, disk)
    yield f"sum of fractions = pi r^2 within {abs(area - disk) / disk:.1e} relative"


def all_cases_hit(d, out):
    _, case = npkernels.pixel_frac(*d.edge, *(d.a[k] for k in PIX), cases=True)
    share = np.bincount(case, minlength=5) / d.points
    d.facts["case_share"] = dict(zip(npkernels.CASES, share.tolist()))
    assert (share > 0.01).all(), f"a kernel case is missing: {share}"
    yield "all five kernel cases hit: " + ", ".join(f"{c} {s:.0%}" for c, s in zip(npkernels.CASES, share))


def covered_area(d, out):
    # The pixels tile the image's parallelogram, so their fractions add up to
    # the covered part of that parallelogram over one pixel's area.
    import shapely

    side, (u0, v0, nu, nv) = d.side, d.edge
    j00, j01, j10, j11 = IMAGE_JAC
    lo, hi = -0.5, side - 0.5
    corners = [(j00 * x + j01 * y + 0.125, j10 * x + j11 * y - 0.0625) for x, y in ((lo, lo), (hi, lo), (hi, hi), (lo, hi))]
    big = 10.0 * side
    # Covered: nu*(U - u0) - nv*(V - v0) > 0, the side along (nu, -nv).
    t, w = np.array([nv, nu]), np.array([nu, -nv])
    p0 = np.array([u0, v0])
    half = shapely.Polygon([p0 - big * t, p0 + big * t, p0 + big * t + big * w, p0 - big * t + big * w])
    want = shapely.Polygon(corners).intersection(half).area / abs(j00 * j11 - j01 * j10)
    got = float(out[d.ref].sum())
    assert abs(got - want) <= 1e-9 * d.points, f"sum of fractions {got} against the exact area {want}"
    yield f"sum of fractions = exact covered area (shapely) within {abs(got - want):.1e} pixels"


def against_photutils(d, out):
    got, exact = out["fenwok"], out["photutils circular_overlap_grid (exact)"].ravel()
    radius = d.radius
    # Near the rim fenwok takes the tangent line for the arc; over a pixel
    # (diagonal sqrt 2) the arc leaves the line by at most 2 / (2 radius).
    diff = np.abs(got - exact)
    rim = (got > 0.0) & (got < 1.0)
    d.facts["rim_pixels"] = int(rim.sum())
    assert diff[~rim].max() <= 1e-12 and diff.max() <= 1.0 / radius, f"against photutils: {diff.max()}"
    yield f"= photutils off the rim; on the rim within {diff.max():.1e} (tangent line for the arc, bound 1/radius)"


def disk_area(d, out):
    radius = d.radius
    area = abs(float(out[d.ref].sum()) - math.pi * radius * radius) / (math.pi * radius * radius)
    assert area < 1e-4, area
    yield f"sum of fractions = pi r^2 within {area:.1e} relative"


def strut_in_range(d, out):
    got = out["fenwok"]
    assert got.min() >= 0.0 and got.max() <= 1.0 and (got == 1.0).any(), "strut fractions out of range"
    d.facts["near_pixels"] = int(((got > 0) & (got < 1)).sum())
    return ()


def mask_bytes(d, out):
    got = out[d.ref]
    assert set(np.unique(got).tolist()) <= {0, 1} and got.any(), "mask bytes not 0/1"
    if "fenwok scalar loop" in out:
        assert np.array_equal(got, out["fenwok scalar loop"]), "fenwok differs from its scalar loop"
        yield "fenwok = its scalar loop, byte for byte"


def mask_peers(d, out):
    import shapely

    got, gx, side = out["fenwok"].copy(), d.gx, d.side
    boundary = d.geom.boundary

    def compare(name, theirs, rows_k, tol):
        ours = got[::rows_k].ravel()
        theirs = np.asarray(theirs, dtype=np.uint8).ravel()
        bad = np.flatnonzero(ours != theirs)
        if bad.size:
            X = np.tile(gx, ours.size // side)[bad]
            Y = np.repeat(d.gy[::rows_k], side)[bad]
            far = float(shapely.distance(boundary, shapely.points(X, Y)).max())
            assert far <= tol, f"{name}: {bad.size} points differ, up to {far} from an edge (tolerance {tol})"
            return f"= {name} except {bad.size} points within {far:.2g} of an edge"
        return f"= {name} at every point"

    # Exact point-in-polygon peers may disagree only on points on an edge;
    # rasterisers round vertices and choose their own pixel rule.
    yield compare("shapely", out["shapely.contains_xy (prepared)"], d.sub["shapely"][0], 1e-9)
    yield compare("matplotlib", out["matplotlib Path.contains_points"], d.sub["matplotlib"][0], 1e-9)
    yield compare("skimage", out["skimage.draw.polygon2mask"], d.sub["skimage"][0], 1e-9)
    yield compare("cv2", out["cv2.fillPoly"], 1, 2.0)
    yield compare("PIL", np.asarray(out["PIL ImageDraw.polygon"]), 1, 2.0)


def region_exact(d, out):
    """fenwok's fractions: in [0, 1], adding up to the polygon's area, equal to shapely's on the sampled rows."""
    got = out["fenwok"]
    assert got.min() >= 0.0 and got.max() <= 1.0, "fractions out of [0, 1]"
    area = float(got.sum()) * d.det
    assert abs(area - d.exact_area) <= 1e-12 * d.exact_area, (area, d.exact_area)
    yield f"sum of fractions times |det| = the polygon's area within {abs(area - d.exact_area) / d.exact_area:.1e} relative"
    theirs = out["shapely intersection per pixel"] / d.det
    diff = float(np.abs(got[d.sample].ravel() - theirs).max())
    assert diff <= 1e-9, diff
    yield f"= shapely per pixel on {d.sample.size} rows within {diff:.1e}"
    d.facts["boundary_pixels"] = int(((got > 0) & (got < 1)).sum())


def region_cairo(d, out):
    """cairo's bytes against the exact fractions: anti-aliasing by sampling, one byte."""
    diff = float(np.abs(out["pycairo A8 fill"] / 255.0 - out["fenwok"]).max())
    d.facts["cairo_max_error"] = diff
    assert diff <= 0.1, diff
    yield f"pycairo = fenwok within {diff:.3f} of a pixel (its sampling and its byte)"


def region_photutils(d, out):
    got = out["fenwok"]
    k = max(1, d.side // d.photutils_rows)
    diff = float(np.abs(got[::k] - out["photutils polygon_overlap_grid (exact)"]).max())
    assert diff <= 1e-9, diff
    yield f"= photutils' exact overlap within {diff:.1e}"


def distorted_exact(d, out):
    """polygon_frac on pixels with a Jacobian each: in [0, 1], and shapely's fractions on sampled pixels."""
    import shapely

    got = out["fenwok"]
    assert got.min() >= 0.0 and got.max() <= 1.0, "fractions out of [0, 1]"
    rng = np.random.default_rng(5)
    edge = np.flatnonzero((got > 0) & (got < 1))
    pick = np.concatenate([rng.choice(edge, 2000), rng.integers(0, d.points, 2000)])
    a = d.a
    u, v, j00, j01, j10, j11 = (a[k][pick] for k in ("u", "v", *JAC))
    corners = [(u + j00 * sx + j01 * sy, v + j10 * sx + j11 * sy) for sx, sy in ((-0.5, -0.5), (0.5, -0.5), (0.5, 0.5), (-0.5, 0.5))]
    quads = shapely.polygons(np.stack([np.stack(q, -1) for q in corners], -2))
    want = shapely.area(shapely.intersection(quads, d.geom)) / np.abs(j00 * j11 - j01 * j10)
    diff = float(np.abs(got[pick] - want).max())
    assert diff <= 1e-9, diff
    d.facts["boundary_pixels"] = int(edge.size)
    yield f"= shapely per pixel on 4000 pixels (half on the edges) within {diff:.1e}"


def _exact():
    sys.path.insert(0, str(ROOT / "tests"))
    import exact_overlap

    return exact_overlap


def disk_scalar_bits(d, out):
    if "fenwok scalar loop" in out:
        assert np.array_equal(bits(out["fenwok"]), bits(out["fenwok scalar loop"])), "fenwok differs from its scalar loop"
        yield "fenwok = its scalar loop, bit for bit"


def exact_area(d, out):
    """The fractions over a grid that holds the shape add up to its area over a pixel's."""
    got, det = float(out["fenwok"].sum()), abs(d.jac[0] * d.jac[3] - d.jac[1] * d.jac[2])
    kind, *p = d.shape
    want = math.pi * (p[2] * p[2] if kind == "disk" else p[2] * p[3]) / det
    rel = abs(got - want) / want
    assert rel <= 1e-12, f"sum of fractions {got} against the area {want}"
    yield f"sum of fractions = pi R^2 (pi a b) / |det J| within {rel:.1e} relative"


def disk_spot_exact(d, out):
    """64 pixels near the rim against the 50-digit oracle of the tests."""
    exact = _exact()
    got = out["fenwok"]
    near = np.flatnonzero((got > 0) & (got < 1))
    d.facts["rim_pixels"] = int(near.size)
    pick = near[np.linspace(0, near.size - 1, min(64, near.size)).astype(int)]
    jac = [j if np.ndim(j) else np.full(d.points, j) for j in d.jac]
    u, v = (d.u, d.v) if hasattr(d, "u") else (d.streamed[0], d.streamed[1])
    kind, *p = d.shape
    worst = 0.0
    for k in pick:
        px = (float(u[k]), float(v[k]), *p[:2])
        ref = exact.disk_frac(*px, p[2], *(float(j[k]) for j in jac)) if kind == "disk" else \
            exact.ellipse_frac(*px, *p[2:], *(float(j[k]) for j in jac))
        worst = max(worst, abs(float(got[k]) - float(ref)))
    assert worst <= 1e-13, f"against 50-digit arithmetic: {worst}"
    yield f"{pick.size} of the {near.size:,} pixels on the rim = 50-digit arithmetic within {worst:.1e} of a pixel"


def disk_against_photutils(d, out):
    got, theirs = out["fenwok"], out["photutils circular_overlap_grid (exact)"].ravel()
    diff = float(np.abs(got - theirs).max())
    assert diff <= 1e-12, f"against photutils: {diff}"
    yield f"= photutils' exact overlap within {diff:.1e}"


def disk_tangent_check(d, out):
    got, tangent = out["fenwok"], out["fenwok enclosed_circle (tangent line)"]
    assert ((got >= 0) & (got <= 1)).all(), "fractions out of [0, 1]"
    d.facts["rim_share"] = float(((got > 0) & (got < 1)).mean())
    yield f"{d.facts['rim_share']:.0%} of the pixels on the rim; tangent line off by up to {np.abs(tangent - got).max():.2g}"


def disk_same_grid_check(d, out):
    disk = out["fenwok disk_frac, same grid (radius a)"]
    assert ((disk >= 0) & (disk <= 1)).all()
    return ()


# ---------------------------------------------------------------------------
# Notes on the timings: note(d, contenders) -> texts


def runs_like_target(d, cs):
    """The shipped module cannot name its target; its speed can."""
    per = {c.name.removeprefix("fenwok, target ").removesuffix(" only"): ns_per_point(c) for c in cs if c.kind == "target"}
    if per:
        t_fw = ns_per_point(next(c for c in cs if c.name == "fenwok"))
        near = min(per, key=lambda k: abs(per[k] - t_fw))
        d.facts["shipped_runs_like_target"] = near
        yield f"the shipped build runs like target {near} ({t_fw:.3g} against {per[near]:.3g} ns/px)"


# ---------------------------------------------------------------------------
# The table, and the targets on it

WORKLOADS = {w.key: w for w in (
    Workload("pixel_frac_random", pixel_frac_random,
             (*KERNEL, each_target, stream_bound, divider_bound, numpy_peer),
             (bit_for_bit, all_cases_hit), (runs_like_target,), table="kernel"),
    Workload("pixel_frac_each", pixel_frac_each,
             (*KERNEL, stream_bound, divider_bound, numpy_peer), (bit_for_bit,), table="kernel"),
    Workload("pixel_frac_image", pixel_frac_image,
             (*KERNEL, stream_bound, divider_bound, numpy_peer), (bit_for_bit, covered_area), table="kernel"),
    Workload("enclosed_circle", circle,
             (*KERNEL, each_target, stream_bound, numpy_peer, photutils_circle),
             (bit_for_bit, against_photutils, disk_area), table="kernel"),
    Workload("enclosed_strut", strut, (*KERNEL, stream_bound, numpy_peer), (bit_for_bit, strut_in_range), table="kernel"),
    Workload("disk_sheared", disk_sheared, (disk_shipped, disk_scalar_loop, disk_stream_bound),
             (disk_scalar_bits, exact_area, disk_spot_exact), table="disk"),
    Workload("disk_identity", disk_identity, (disk_shipped, disk_stream_bound, photutils_disk),
             (disk_against_photutils,), table="disk"),
    Workload("disk_rim", disk_rim, (disk_shipped, disk_scalar_loop, disk_stream_bound, disk_tangent_peer),
             (disk_scalar_bits, disk_tangent_check, disk_spot_exact), table="disk"),
    Workload("ellipse_sheared", ellipse_sheared, (disk_shipped, disk_scalar_loop, disk_stream_bound, disk_same_grid),
             (disk_scalar_bits, exact_area, disk_spot_exact, disk_same_grid_check), table="disk"),
    Workload("poly_star", star_polygon, MASK, (mask_bytes, mask_peers), table="mask"),
    Workload("poly_random", random_polygon, MASK, (mask_bytes, mask_peers), table="mask"),
    # Exact polygon coverage: affine grids, identity pixels beside photutils,
    # and pixels with a Jacobian each.
    Workload("region_star", star_region, REGION, (region_exact, region_cairo), table="region"),
    Workload("region_random", random_region, REGION, (region_exact, region_cairo), table="region"),
    Workload("region_star_identity", identity_star, (region_package, memset_bound, photutils_polygon, shapely_pixels),
             (region_exact, region_photutils), table="region"),
    Workload("region_random_identity", identity_random, (region_package, memset_bound, photutils_polygon, shapely_pixels),
             (region_exact, region_photutils), table="region"),
    Workload("region_distorted", distorted_star, (region_package, stream_bound), (distorted_exact,),
             table="region_distorted"),
    # One thread, the package and the raw module, on one image with a repeated
    # and with a varying Jacobian.
    Workload("pixel_frac_repeated", repeated_image, (package_one_thread, shipped, stream_bound),
             (package_is_raw, covered_area), table="distortion"),
    Workload("pixel_frac_distorted", distorted_image, (package_one_thread, shipped, stream_bound),
             (package_is_raw, jacobian_varies), table="distortion"),
    # The package at every worker count beside the bounds at as many threads.
    Workload("scaling_pixel_frac_random", scaling(pixel_frac_random), SCALING, (every_count_is_raw,), table="scaling"),
    Workload("scaling_pixel_frac_image", scaling(pixel_frac_image, 4096), SCALING, (every_count_is_raw, covered_area),
             table="scaling"),
    Workload("scaling_enclosed_circle", scaling(circle, 4096), SCALING, (every_count_is_raw, disk_area), table="scaling"),
    Workload("scaling_poly_star", scaling(star_polygon), (package_at_each_count, memset_at_each_count),
             (every_count_is_raw, mask_bytes), table="scaling"),
    Workload("dask", dask_disk, (dask_threads,), (every_thread_count_the_direct_call,), table="scaling"),
)}  # fmt: skip

FW, SCALAR, STREAM8, MEMSET = "fenwok", "fenwok scalar loop", "bound: stream 8 in, 1 out", "bound: memset"
STREAM6, CAIRO, PHOTUTILS = "bound: stream 6 in, 1 out", "pycairo A8 fill", "photutils polygon_overlap_grid (exact)"
TARGETS = (
    Target("pixel_frac_random", FW, STREAM8, "<=", 1.5, "pixel_frac shared edge, random pixels: at most 1.5x the memory bound"),
    Target("pixel_frac_random", SCALAR, FW, ">=", 6.0,
           "pixel_frac shared edge, random pixels: at least 6x faster than the scalar loop"),
    Target("pixel_frac_image", FW, STREAM8, "<=", 1.5, "pixel_frac, image: at most 1.5x the memory bound"),
    Target("enclosed_circle", FW, STREAM8, "<=", 1.2, "enclosed_circle, disk: at most 1.2x the memory bound"),
    Target("enclosed_circle", FW, "photutils circular_overlap_grid (exact)", "<", 1.0,
           "enclosed_circle, disk: faster than photutils' exact overlap"),
    Target("poly_star", FW, "cv2.fillPoly", "<", 1.0, "poly_grid_contains, 12-vertex star: faster than cv2.fillPoly"),
    Target("poly_random", FW, "cv2.fillPoly", "<", 1.0, "poly_grid_contains, 1000 vertices: faster than cv2.fillPoly"),
    Target("poly_star", FW, MEMSET, "<=", 2.0, "poly_grid_contains, 12-vertex star: at most 2x memset"),
    Target("region_star", FW, MEMSET, "<=", 2.0, "exact polygon coverage, 12-vertex star: at most 2x memset"),
    Target("region_random", FW, MEMSET, "<=", 4.0, "exact polygon coverage, 1000 vertices: at most 4x memset"),
    Target("region_random", FW, CAIRO, "<", 1.0, "exact polygon coverage, 1000 vertices: faster than pycairo's A8 fill"),
    Target("region_star_identity", PHOTUTILS, FW, ">=", 50.0,
           "exact polygon coverage, 12-vertex star: at least 50x faster than photutils' exact overlap"),
    Target("region_random_identity", PHOTUTILS, FW, ">=", 50.0,
           "exact polygon coverage, 1000 vertices: at least 50x faster than photutils' exact overlap"),
    Target("region_distorted", FW, STREAM6, "<=", 3.0,
           "exact polygon coverage, 12-vertex star, a Jacobian per pixel: at most 3x the memory bound"),
    Target("disk_sheared", FW, "bound: stream 2 in, 1 out", "<=", 1.3,
           "disk_frac, sheared grid, radius 700: at most 1.3x the bound of reading u, v and writing out"),
    Target("disk_identity", "photutils circular_overlap_grid (exact)", FW, ">=", 1.5,
           "disk_frac, square pixels: at least 1.5x faster than photutils' exact overlap"),
    Target("disk_rim", FW, "bound: stream 6 in, 1 out", "<=", 3.0,
           "disk_frac, radius 3, a Jacobian per pixel: at most 3x the bound of its inputs"),
    Target("disk_rim", FW, "fenwok enclosed_circle (tangent line)", "<=", 2.0,
           "disk_frac, radius 3, a Jacobian per pixel: at most 2x enclosed_circle"),
    Target("ellipse_sheared", FW, "fenwok disk_frac, same grid (radius a)", "<=", 1.5,
           "ellipse_frac a = 700, b = 300 turned, sheared grid: at most 1.5x the disk"),
    Target("pixel_frac_distorted", "fenwok.pixel_frac", STREAM8, "<=", 1.2,
           "fenwok.pixel_frac, image with a Jacobian per pixel, one thread: at most 1.2x the memory bound"),
    # {threads}: the thread count of the contenders compared.
    Target("scaling_pixel_frac_random", FW, STREAM8, "<=", 1.5,
           "pixel_frac shared edge, random pixels, {threads}: at most 1.5x the memory bound on as many", workers="all"),
    Target("scaling_pixel_frac_image", FW, STREAM8, "<=", 1.3,
           "pixel_frac, 4096x4096 image, {threads}: at most 1.3x the memory bound on as many", workers="each"),
    Target("scaling_enclosed_circle", FW, STREAM8, "<=", 1.3,
           "enclosed_circle, 4096x4096 disk, {threads}: at most 1.3x the memory bound on as many", workers="each"),
    Target("scaling_poly_star", FW, MEMSET, "<=", 1.3,
           "poly_grid_contains, 12-vertex star, {threads}: at most 1.3x memset on as many", workers="each"),
    Target("dask", "dask map_blocks, 1 thread", "dask map_blocks, 4 threads", ">=", 2.5,
           "dask map_blocks, 8192x8192 disk in 2048x2048 chunks: at least 2.5x faster on 4 threads than on 1"),
    Target("call_overhead", "fenwok.pixel_frac (NumPy interface, shared edge)", "pixel_frac (shared edge)", "<=", 8.0,
           "fenwok.pixel_frac, n = 1: at most 8 µs more than the raw call", measure="us"),
    Target("call_overhead", "fenwok.enclosed_circle (NumPy interface)", "enclosed_circle", "<=", 6.0,
           "fenwok.enclosed_circle, n = 1: at most 6 µs more than the raw call", measure="us"),
    Target("call_overhead", "fenwok.poly_grid_contains (NumPy interface)", "poly_grid_contains", "<=", 6.0,
           "fenwok.poly_grid_contains, n = 1: at most 6 µs more than the raw call", measure="us"),
)  # fmt: skip


# ---------------------------------------------------------------------------
# Call overhead on n = 1


# The package's calls beside the raw calls they run: the call-overhead table
# shows the difference.
PACKAGE_CALLS = {
    "fenwok.pixel_frac (NumPy interface, shared edge)": "pixel_frac (shared edge)",
    "fenwok.enclosed_circle (NumPy interface)": "enclosed_circle",
    "fenwok.poly_grid_contains (NumPy interface)": "poly_grid_contains",
}


def call_overhead(fw, pkg, calls):
    """ns per call from a Python loop: the raw calls, an empty function and the NumPy interface.

    The NumPy interface gets one-element C-contiguous arrays for the
    per-pixel inputs and Python floats for the rest.
    """
    one = np.zeros(16)
    a = addr(one)
    o = addr(np.zeros(16))
    tri_x, tri_y = np.array([0.0, 2.0, 1.0]), np.array([0.0, 0.0, 2.0])
    g = np.array([1.0])
    m = np.zeros(1, np.uint8)
    keep = (one, tri_x, tri_y, g, m)  # noqa: F841
    jobs = {
        "pixel_frac (shared edge)": (fw.pixel_frac, (0.0, 0.0, 1.0, 0.0, *[a] * 8, o, 1)),
        "pixel_frac (edge per pixel)": (fw.pixel_frac, (*[a] * 12, o, 1)),
        "enclosed_circle": (fw.enclosed_circle, (*[a] * 4, 0.0, 0.0, 1.0, *[a] * 4, o, 1)),
        "enclosed_strut": (fw.enclosed_strut, (*[a] * 4, *[1.0] * 9, *[a] * 4, o, 1)),
        "poly_grid_contains": (fw.poly_grid_contains, (addr(tri_x), addr(tri_y), 3, addr(g), addr(g), addr(m), 1, 1)),
    }
    empty = (lambda *args: None, jobs["pixel_frac (shared edge)"][1])
    jobs["(a Python function with 14 arguments, for scale)"] = empty
    p1 = np.zeros(1)
    i1 = np.ones(1)
    pix = (p1, p1, p1, p1, i1, p1, p1, i1)
    package = {
        "fenwok.pixel_frac (NumPy interface, shared edge)": (pkg.pixel_frac, (0.0, 0.0, 1.0, 0.0, *pix)),
        "fenwok.enclosed_circle (NumPy interface)": (pkg.enclosed_circle, (*pix[:4], 0.0, 0.0, 1.0, *pix[4:])),
        "fenwok.poly_grid_contains (NumPy interface)": (pkg.poly_grid_contains, (tri_x, tri_y, g, g)),
    }
    assert set(package) == set(PACKAGE_CALLS)
    jobs.update(package)
    res = {}
    for name, (f, args) in jobs.items():
        per = []
        for _ in range(5):
            t0 = time.perf_counter_ns()
            for _ in range(calls):
                f(*args)
            per.append((time.perf_counter_ns() - t0) / calls)
        res[name] = statistics.median(per)
    return res
