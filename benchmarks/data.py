"""The benchmarks' workload data: one dataclass per workload family, and the functions that build them.

A data function takes the run's harness.Ctx and returns one of the
dataclasses, built once per workload; the contenders (contenders.py) and the
checks (checks.py) read its fields. A new family is one dataclass here and
its data functions; tables.py lists its workloads. Where things live:

- WorkloadData: what every family has (title, points, the output array,
  the contender whose output the checks take for fenwok's, facts);
  RawCall: a family the shipped raw module computes
- Pixels: per-pixel arrays, from grid_pixels (an image, affine or bent) and
  random_jacobians
- KernelWorkload, the raw module's kernels: pixel_frac_random,
  pixel_frac_each, pixel_frac_image (repeated_image, distorted_image),
  circle, strut
- MaskWorkload, poly_grid_contains: star_polygon, random_polygon (the
  polygons from star_points and random_points)
- RegionWorkload, exact polygon coverage on an affine grid: star_region,
  random_region, identity_star, identity_random
- PixelRegionWorkload, polygon_frac with a Jacobian per pixel: distorted_star
- Ellipse, DiskWorkload, disk_frac and ellipse_frac through fenwok._core:
  disk_sheared, disk_identity, disk_rim, ellipse_sheared
- Derivatives: GradWorkload, the pupil of pupil_18 with its primitives
  named (grad_pupil_18).
- Pupil (hex_pupil, pupil_pitch), segmented pupils as composed shapes:
  PupilWorkload on an affine grid (pupil_18, pupil_798, through
  affine_pupil; its partial counts of the primitives' own boundaries),
  PixelPupilWorkload with a Jacobian per pixel (pupil_18_distorted)
- SegmentWorkload, one sparse coverage row per segment of a pupil and the
  per-segment phase over them: segments_798, segment_phase_798
- DaskWorkload: dask_disk
- WcsWorkload, PixelGrid.from_wcs (sip_wcs): wcs_grid; PhotometryWorkload,
  PixelGrid.photometry: photometry
- scaling: any of these for the scaling table
"""

import dataclasses
import functools
import math
from collections.abc import Callable

import numpy as np

import npkernels
from harness import Ctx, addr, at_workers

# ---------------------------------------------------------------------------
# Sizes, pixels and polygons


def scaled(ctx: Ctx, side: int, least: int) -> int:
    """A side of the full run at the run's scale, never below least."""
    return max(least, int(side * ctx.scale))


def random_count(ctx: Ctx) -> int:
    """4,194,304 random pixels in the full run, fewer by the scale's square."""
    return max(1024, int((1 << 22) * ctx.scale**2))


@dataclasses.dataclass
class Pixels:
    """Per-pixel arrays: world-frame centres (u, v), pixel-frame centres (x, y), the Jacobian; pixel_frac's order."""

    u: np.ndarray
    v: np.ndarray
    x: np.ndarray
    y: np.ndarray
    dudx: np.ndarray
    dudy: np.ndarray
    dvdx: np.ndarray
    dvdy: np.ndarray

    @property
    def jac(self) -> tuple[np.ndarray, ...]:
        return self.dudx, self.dudy, self.dvdx, self.dvdy

    @property
    def kernel(self) -> tuple[np.ndarray, ...]:
        """pixel_frac's per-pixel inputs in its order."""
        return self.u, self.v, self.x, self.y, *self.jac

    @property
    def centres(self) -> tuple[np.ndarray, ...]:
        """The centres in the order of enclosed_circle and enclosed_strut."""
        return self.x, self.y, self.u, self.v

    def middle(self, side: int) -> tuple[float, float]:
        """The world centre of the pixel right of and below the middle of a side x side image."""
        k = side * side // 2 + side // 2
        return float(self.u[k]), float(self.v[k])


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


GRID_ORIGIN = (0.125, -0.0625)  # the world centre of an image's pixel (0, 0), off the lattice
IDENTITY = (1.0, 0.0, 0.0, 1.0)
IMAGE_JAC = (1.02, 0.05, -0.03, 0.98)  # a mildly sheared, rotated and stretched grid
# A distortion that moves the corners of the image by up to a tenth of its
# side and changes the Jacobian by up to 8% across it: a neighbour's
# Jacobian differs by 1e-5 or more, far above rounding.
BEND = ((0.03, -0.02, 0.015), (-0.025, 0.02, 0.03))


def grid_pixels(side, jac, bend=None) -> Pixels:
    """A side x side image: pixel-frame centres on the integers, world centres by one affine map.

    bend ((a, b, c), (d, e, f)), where given, adds a quadratic to the map,
    U += (a x^2 + b x y + c y^2) / side and V += (d x^2 + e x y + f y^2) / side,
    and the Jacobian becomes its derivative, different at every pixel.
    """
    y, x = np.divmod(np.arange(side * side, dtype=np.float64), side)
    j00, j01, j10, j11 = jac
    u = j00 * x + j01 * y + GRID_ORIGIN[0]
    v = j10 * x + j11 * y + GRID_ORIGIN[1]
    if bend is None:
        ones = np.ones(side * side)
        return Pixels(u, v, x, y, ones * j00, ones * j01, ones * j10, ones * j11)
    (a, b, c), (d, e, f) = bend
    u += (a * x * x + b * x * y + c * y * y) / side
    v += (d * x * x + e * x * y + f * y * y) / side
    return Pixels(u, v, x, y, j00 + (2 * a * x + b * y) / side, j01 + (b * x + 2 * c * y) / side,
                  j10 + (2 * d * x + e * y) / side, j11 + (e * x + 2 * f * y) / side)  # fmt: skip


def grid_centre(side, jac):
    """World centre of the side x side grid of grid_pixels, nudged off the pixel lattice."""
    c = (side - 1) / 2
    return jac[0] * c + jac[1] * c + GRID_ORIGIN[0] + 0.31, jac[2] * c + jac[3] * c + GRID_ORIGIN[1] - 0.27


def pixel_quads(u, v, dudx, dudy, dvdx, dvdy):
    """The pixels' parallelograms in the world frame as shapely polygons, flattened."""
    import shapely

    halves = ((-0.5, -0.5), (0.5, -0.5), (0.5, 0.5), (-0.5, 0.5))
    corners = [(u + dudx * sx + dudy * sy, v + dvdx * sx + dvdy * sy) for sx, sy in halves]
    return shapely.polygons(np.stack([np.stack(q, -1) for q in corners], -2).reshape(-1, 4, 2))


def star(n_vert, cx, cy, r_of_k, phase=0.0):
    k = np.arange(n_vert)
    t = phase + 2 * np.pi * k / n_vert
    r = r_of_k(k)
    return cx + r * np.cos(t), cy + r * np.sin(t)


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


@dataclasses.dataclass(frozen=True)
class Ellipse:
    """The disk of radius a about (uc, vc), or with b the ellipse of semi-axes a and b turned by `turn` radians."""

    uc: float
    vc: float
    a: float
    b: float | None = None
    turn: float = 0.0

    @property
    def function(self) -> str:
        """Its coverage function, in fenwok._core and in the tests' exact oracle."""
        return "disk_frac" if self.b is None else "ellipse_frac"

    @property
    def params(self) -> tuple[float, ...]:
        """That function's shape parameters, after the centres u and v."""
        return (self.uc, self.vc, self.a) if self.b is None else (self.uc, self.vc, self.a, self.b, self.turn)

    @property
    def area(self) -> float:
        return math.pi * (self.a * (self.a if self.b is None else self.b))

    def disk(self) -> "Ellipse":
        """The disk of radius a about the same centre."""
        return Ellipse(self.uc, self.vc, self.a)


# ---------------------------------------------------------------------------
# The families


@dataclasses.dataclass(kw_only=True)
class WorkloadData:
    """What every workload's data holds.

    points is what one call covers (pixels or grid points); output() gives a
    fresh output array, of out_shape (one element a point where None) and
    filled with a value no result has. ref names the contender whose output
    the checks take for fenwok's. harness.run() collects facts worth keeping.
    """

    title: str
    points: int
    out_shape: tuple[int, ...] | None = None
    out_fill: float = -1.0
    out_dtype: type = np.float64
    ref: str = "fenwok"
    facts: dict = dataclasses.field(default_factory=dict)

    def output(self) -> np.ndarray:
        return np.full(self.out_shape or self.points, self.out_fill, self.out_dtype)


@dataclasses.dataclass(kw_only=True)
class RawCall(WorkloadData):
    """A workload that the raw module computes.

    call(module, out) runs it on that build of the raw module into out,
    package(out, workers) the package's function of it.
    """

    ctx: Ctx

    def call(self, module, out) -> None:
        raise NotImplementedError

    def package(self, out, workers) -> np.ndarray:
        raise NotImplementedError

    def raw(self) -> np.ndarray:
        """The shipped raw module's one-thread result, for the checks."""
        o = self.output()
        self.call(self.ctx.fw, o)
        return o


@dataclasses.dataclass(kw_only=True)
class KernelWorkload(RawCall):
    """One of the raw module's kernels over per-pixel arrays.

    args are the function's inputs in its order, without out and the count: the
    per-pixel inputs as arrays (the raw module gets their addresses) and the
    rest as floats. The package's function and the NumPy transcription of the
    same name take them as they are. pixels, side and shape are there for the
    checks, where the workload has them: an image's pixels and side, the disk
    of enclosed_circle.
    """

    function: str
    args: tuple
    pixels: Pixels | None = None
    side: int | None = None
    shape: Ellipse | None = None
    raw_args: list = dataclasses.field(init=False, repr=False)

    def __post_init__(self):
        self.raw_args = [addr(a) if isinstance(a, np.ndarray) else a for a in self.args]

    @property
    def streamed(self) -> list[np.ndarray]:
        """The per-pixel input arrays, which the stream bound reads."""
        return [a for a in self.args if isinstance(a, np.ndarray)]

    def call(self, module, out):
        getattr(module, self.function)(*self.raw_args, addr(out), self.points)

    def package(self, out, workers):
        return getattr(self.ctx.pkg, self.function)(*self.args, out=out, workers=workers)

    def numpy(self) -> np.ndarray:
        return getattr(npkernels, self.function)(*self.args)


@dataclasses.dataclass(kw_only=True)
class MaskWorkload(RawCall):
    """poly_grid_contains of the polygon (px, py) on the side x side grid gx, gy; geom is it in shapely, prepared.

    The slow peers are timed on every k-th row: sub maps each to (k, the y of
    those rows), the same points of the same grid; their time is divided by
    the points they tested.
    """

    side: int
    px: np.ndarray
    py: np.ndarray
    gx: np.ndarray
    gy: np.ndarray
    sub: dict[str, tuple[int, np.ndarray]]
    geom: object
    out_fill: float = 7
    out_dtype: type = np.uint8

    def call(self, module, out):
        module.poly_grid_contains(addr(self.px), addr(self.py), self.px.size, addr(self.gx), addr(self.gy), addr(out),
                                  self.side, self.side)  # fmt: skip

    def package(self, out, workers):
        return self.ctx.pkg.poly_grid_contains(self.px, self.py, self.gx, self.gy, out=out, workers=workers)


@dataclasses.dataclass(kw_only=True)
class RegionWorkload(WorkloadData):
    """PixelGrid.region of the world-frame ring on the side x side affine grid.

    det is a pixel's area in the world frame; px, py are the polygon in the pixel frame, where a pixel is the unit
    square (for the rasterising peers); quads are the parallelograms of the
    pixels of the sampled rows, for shapely; photutils_rows how many rows
    photutils computes, where it takes part.
    """

    grid: object
    side: int
    ring: np.ndarray
    px: np.ndarray
    py: np.ndarray
    det: float
    exact_area: float
    sample: np.ndarray
    quads: np.ndarray
    geom: object
    photutils_rows: int | None = None

    def package(self, out, workers):
        return self.grid.region(self.ring, out=out, workers=workers)


@dataclasses.dataclass(kw_only=True)
class PixelRegionWorkload(WorkloadData):
    """polygon_frac of the ring on pixels with a Jacobian each; geom is the ring in shapely."""

    ctx: Ctx
    side: int
    ring: np.ndarray
    pixels: Pixels
    geom: object

    @property
    def streamed(self) -> list[np.ndarray]:
        return [self.pixels.u, self.pixels.v, *self.pixels.jac]

    def package(self, out, workers):
        p = self.pixels
        return self.ctx.pkg.polygon_frac(p.u, p.v, self.ring, *p.jac, out=out, workers=workers)


@dataclasses.dataclass(kw_only=True)
class DiskWorkload(WorkloadData):
    """disk_frac or ellipse_frac of shape through fenwok._core, one thread; side is an image's, for photutils.

    jac is four numbers for one Jacobian (the kernel then reads u and v
    alone) or four arrays, one element a pixel.
    """

    u: np.ndarray
    v: np.ndarray
    jac: tuple
    shape: Ellipse
    side: int | None = None

    @property
    def streamed(self) -> list[np.ndarray]:
        return [self.u, self.v, *(j for j in self.jac if np.ndim(j))]

    def call(self, core, out, shape=None):
        """The binding of shape (the workload's where None) into out."""
        s = shape or self.shape
        getattr(core, s.function)(self.u, self.v, *s.params, *self.jac, out, 1, False)


DASK_THREADS = (1, 4)


@dataclasses.dataclass(kw_only=True)
class DaskWorkload(WorkloadData):
    """enclosed_circle through dask: lazy the blocked array, direct() one call on the whole grid.

    radius is the disk's and det the pixel area, for the check of the sum;
    threads the thread counts of dask's scheduler.
    """

    lazy: object
    direct: Callable[[], np.ndarray]
    radius: float
    det: float
    threads: tuple[int, ...] = DASK_THREADS


# ---------------------------------------------------------------------------
# Kernels


def pixel_frac_random(ctx):
    n = random_count(ctx)
    rng = np.random.default_rng(61)
    jac = random_jacobians(rng, n)
    fr = npkernels.footprint_radius(*jac)
    # One edge through (0.3, -0.2); its covered side points along (nu, -nv).
    u0, v0, phi = 0.3, -0.2, 0.7
    nu, nv = math.cos(phi), math.sin(phi)
    along = rng.uniform(-1000, 1000, n)
    off = rng.uniform(-1.0, 1.0, n) * fr  # the pixel reaches at most 0.71 fr from its centre
    pix = Pixels(u0 + along * nv + off * nu, v0 + along * nu - off * nv, rng.uniform(0, 4096, n), rng.uniform(0, 4096, n),
                 *jac)  # fmt: skip
    return KernelWorkload(title=f"pixel_frac, shared edge, {n:,} random pixels", points=n, ctx=ctx, function="pixel_frac",
                          args=(u0, v0, nu, nv, *pix.kernel), pixels=pix)  # fmt: skip


def pixel_frac_each(ctx):
    n = random_count(ctx)
    rng = np.random.default_rng(62)
    jac = random_jacobians(rng, n)
    fr = npkernels.footprint_radius(*jac)
    u, v = rng.uniform(-1000, 1000, n), rng.uniform(-1000, 1000, n)
    phi = rng.uniform(0, 2 * np.pi, n)
    off = rng.uniform(-1.0, 1.0, n) * fr
    edges = (u - off * np.cos(phi), v + off * np.sin(phi), np.cos(phi), np.sin(phi))
    pix = Pixels(u, v, rng.uniform(0, 4096, n), rng.uniform(0, 4096, n), *jac)
    return KernelWorkload(title=f"pixel_frac, an edge per pixel, {n:,} random pixels", points=n, ctx=ctx,
                          function="pixel_frac", args=(*edges, *pix.kernel), pixels=pix)  # fmt: skip


def pixel_frac_image(ctx, side=2048, bend=None, what=""):
    """An image crossed by one edge; bend as in grid_pixels, what to add to the title."""
    side = scaled(ctx, side, 32)
    pix = grid_pixels(side, IMAGE_JAC, bend)
    # One edge across the whole image, through its centre.
    u0, v0 = pix.middle(side)
    u0, v0 = u0 + 0.3, v0 - 0.1
    nu, nv = math.cos(0.3), math.sin(0.3)
    return KernelWorkload(title=f"pixel_frac, {side}x{side} image crossed by one edge{what}", points=side * side, ctx=ctx,
                          function="pixel_frac", args=(u0, v0, nu, nv, *pix.kernel), pixels=pix, side=side)  # fmt: skip


def repeated_image(ctx):
    return pixel_frac_image(ctx, what=", one Jacobian repeated")


def distorted_image(ctx):
    return pixel_frac_image(ctx, bend=BEND, what=", a Jacobian per pixel (quadratic distortion)")


def identity_disk(ctx, side):
    """A side x side image of identity pixels (centres on the integers, as photutils has them), scaled, and the
    disk of radius 700 in 2048 of the side about its centre, off the lattice: (side, pixels, disk)."""
    side = scaled(ctx, side, 32)
    pix = grid_pixels(side, IDENTITY)
    return side, dataclasses.replace(pix, u=pix.x, v=pix.y), Ellipse(side / 2 - 0.7, side / 2 + 0.6, 700.0 * side / 2048)


def circle(ctx, side=2048):
    side, pix, disk = identity_disk(ctx, side)
    return KernelWorkload(title=f"enclosed_circle, {side}x{side} disk of radius {disk.a:g}", points=side * side, ctx=ctx,
                          function="enclosed_circle", args=(*pix.centres, *disk.params, *pix.jac), pixels=pix, side=side,
                          shape=disk)  # fmt: skip


def strut(ctx):
    side = scaled(ctx, 2048, 32)
    pix = grid_pixels(side, IMAGE_JAC)
    # Two parallel edges 24 pixels apart across the image, limited to a disk
    # wider than the image.
    cu, cv = float(pix.u.mean()), float(pix.v.mean())
    width, phi = 24.0 * side / 2048, 0.4
    nu, nv = math.cos(phi), math.sin(phi)  # covered side along (nu, -nv)
    s = (1.3 * side, cu - 0.5 * width * nu, cv + 0.5 * width * nv, nu, nv, cu + 0.5 * width * nu, cv - 0.5 * width * nv, nu, nv)
    return KernelWorkload(title=f"enclosed_strut, {side}x{side} image crossed by a {width:g}-pixel strut", points=side * side,
                          ctx=ctx, function="enclosed_strut", args=(*pix.centres, *s, *pix.jac), pixels=pix, side=side)  # fmt: skip


def scaling(data, side=None):
    """A workload's data for the scaling table (at that side, where given); the checks read the one-thread call."""

    def make(ctx):
        d = data(ctx) if side is None else data(ctx, side)
        return dataclasses.replace(d, ref=at_workers("fenwok", 1))

    return make


# ---------------------------------------------------------------------------
# Polygon masks


def mask_data(ctx, title, side, px, py, strides):
    """poly_grid_contains on a side x side grid; strides maps each slow peer to k (a power of two) of its rows."""
    import shapely

    gy = np.arange(side, dtype=np.float64)
    sub = {}
    for name, k in strides.items():
        k = max(1, min(k, side // 8))
        sub[name] = k, gy[::k]
    geom = shapely.Polygon(np.stack([px, py], 1))
    shapely.prepare(geom)
    return MaskWorkload(title=f"{title} on a {side}x{side} grid", points=side * side, out_shape=(side, side), ctx=ctx,
                        side=side, px=px, py=py, gx=np.arange(side, dtype=np.float64), gy=gy, sub=sub, geom=geom)  # fmt: skip


def star_polygon(ctx):
    side = scaled(ctx, 4096, 64)
    px, py = star_points(side, side / 2, side / 2)
    return mask_data(ctx, "poly_grid_contains, 12-vertex star", side, px, py, {"skimage": 16, "matplotlib": 16, "shapely": 16})


def random_polygon(ctx):
    side = scaled(ctx, 4096, 64)
    px, py = random_points(side)
    return mask_data(ctx, "poly_grid_contains, 1000-vertex random simple polygon", side, px, py,
                     {"skimage": 64, "matplotlib": 64, "shapely": 16})  # fmt: skip


# ---------------------------------------------------------------------------
# Exact polygon coverage. The polygons are the masks' star and random
# polygon, given in the pixel frame of an affine grid and carried into the
# world frame by the grid's map (the demo's: a rotation by 20 degrees after a
# shear of 0.25); cairo and photutils get them in the pixel frame, where a
# pixel is the unit square and the fractions are the same.

_C, _S = math.cos(math.radians(20.0)), math.sin(math.radians(20.0))
SHEARED = (_C, _C * 0.25 - _S, _S, _S * 0.25 + _C)


def polygon_data(ctx, title, side, px, py, jac, rows, photutils_rows=None):
    """PixelGrid.region on a side x side affine grid of Jacobian jac; shapely computes the pixels of `rows` rows in all."""
    import shapely

    a, b, c, e = jac
    u0, v0 = GRID_ORIGIN
    ring = np.stack([u0 + a * px + b * py, v0 + c * px + e * py], 1)
    grid = ctx.pkg.PixelGrid((side, side), origin=GRID_ORIGIN, jacobian=((a, b), (c, e)))
    sample = np.arange(0, side, max(1, side // rows))
    yy, xx = np.meshgrid(sample.astype(float), np.arange(side, dtype=float), indexing="ij")
    geom = shapely.Polygon(ring)
    shapely.prepare(geom)
    kind = "" if jac == IDENTITY else " sheared, rotated"
    return RegionWorkload(title=f"{title} on a {side}x{side}{kind} grid", points=side * side, out_shape=(side, side),
                          grid=grid, side=side, ring=ring, px=px, py=py, det=abs(a * e - b * c),
                          exact_area=abs(float(np.dot(ring[:, 0], np.roll(ring[:, 1], -1)) -
                                               np.dot(np.roll(ring[:, 0], -1), ring[:, 1]))) / 2,
                          sample=sample, quads=pixel_quads(u0 + a * xx + b * yy, v0 + c * xx + e * yy, a, b, c, e),
                          geom=geom, photutils_rows=photutils_rows)  # fmt: skip


def star_region(ctx):
    side = scaled(ctx, 4096, 64)
    px, py = star_points(side, side / 2, side / 2)
    return polygon_data(ctx, "PixelGrid.region, 12-vertex star", side, px, py, SHEARED, rows=4)


def random_region(ctx):
    side = scaled(ctx, 4096, 64)
    px, py = random_points(side)
    return polygon_data(ctx, "PixelGrid.region, 1000-vertex random simple polygon", side, px, py, SHEARED, rows=2)


def identity_star(ctx):
    side = scaled(ctx, 2048, 64)
    px, py = star_points(side, side / 2, side / 2)
    return polygon_data(ctx, "PixelGrid.region, 12-vertex star, identity pixels", side, px, py, IDENTITY, rows=1,
                        photutils_rows=side)  # fmt: skip


def identity_random(ctx):
    side = scaled(ctx, 2048, 64)
    px, py = random_points(side)
    # photutils' exact overlap takes microseconds a pixel here: 8 rows.
    return polygon_data(ctx, "PixelGrid.region, 1000-vertex random simple polygon, identity pixels", side, px, py,
                        IDENTITY, rows=1, photutils_rows=8)  # fmt: skip


def distorted_star(ctx):
    """polygon_frac on an image whose Jacobian varies per pixel (the quadratic distortion of the distortion table)."""
    import shapely

    side = scaled(ctx, 2048, 64)
    pix = grid_pixels(side, IMAGE_JAC, BEND)
    ring = np.stack(star_points(side, *pix.middle(side)), 1)
    return PixelRegionWorkload(title=f"polygon_frac, 12-vertex star on a {side}x{side} image with a Jacobian per pixel",
                               points=side * side, ctx=ctx, side=side, ring=ring, pixels=pix,
                               geom=shapely.Polygon(ring))  # fmt: skip


# ---------------------------------------------------------------------------
# Exact disks and ellipses: fenwok.disk_frac and ellipse_frac, through
# fenwok._core (one thread).

DISK_JAC = (1.0, 0.3, 0.0, 1.0)  # the sheared grid of the disk targets


def disk_sheared(ctx):
    side = scaled(ctx, 2048, 32)
    pix = grid_pixels(side, DISK_JAC)
    disk = Ellipse(*grid_centre(side, DISK_JAC), 700.0 * side / 2048)
    return DiskWorkload(title=f"disk_frac, {side}x{side} sheared grid, disk of radius {disk.a:g}", points=side * side,
                        u=pix.u, v=pix.v, jac=DISK_JAC, shape=disk)  # fmt: skip


def disk_identity(ctx):
    side, pix, disk = identity_disk(ctx, 2048)
    return DiskWorkload(title=f"disk_frac, {side}x{side} square pixels, disk of radius {disk.a:g}", points=side * side,
                        u=pix.u, v=pix.v, jac=IDENTITY, shape=disk, side=side)  # fmt: skip


def disk_rim(ctx):
    # Centres spread over the disk of radius R + 2 about the disk's centre:
    # about a third of the pixels cross the rim.
    n = random_count(ctx)
    rng = np.random.default_rng(67)
    jac = random_jacobians(rng, n)
    disk = Ellipse(0.3, -0.2, 3.0)
    r = (disk.a + 2.0) * np.sqrt(rng.random(n))
    phi = rng.uniform(0, 2 * np.pi, n)
    return DiskWorkload(title=f"disk_frac, {n:,} random pixels about a disk of radius 3", points=n,
                        u=disk.uc + r * np.cos(phi), v=disk.vc + r * np.sin(phi), jac=jac, shape=disk)  # fmt: skip


def ellipse_sheared(ctx):
    side = scaled(ctx, 2048, 32)
    pix = grid_pixels(side, DISK_JAC)
    e = Ellipse(*grid_centre(side, DISK_JAC), 700.0 * side / 2048, 300.0 * side / 2048, 0.6)
    return DiskWorkload(title=f"ellipse_frac, {side}x{side} sheared grid, a = {e.a:g}, b = {e.b:g}, turned {e.turn:g}",
                        points=side * side, u=pix.u, v=pix.v, jac=DISK_JAC, shape=e)  # fmt: skip


# ---------------------------------------------------------------------------
# Segmented pupils: one composed shape, union(*segments) & outer - inner -
# union(*spiders), through the package's public shapes and coverage.


@dataclasses.dataclass(frozen=True)
class Pupil:
    """A segmented pupil in world units: hexagonal segments, the outer and the inner disk, the spiders, and the shape."""

    segments: tuple
    outer: object
    inner: object
    spiders: tuple
    shape: object

    @property
    def primitives(self) -> tuple:
        return (*self.segments, self.outer, self.inner, *self.spiders)


def hex_pupil(pkg, centre, pitch, rims, spider_angles, spider_width) -> Pupil:
    """Segments on a hexagonal lattice of that pitch about centre, kept where their centre lies strictly between the
    rims (inner and outer radius, in pitches); spider_width in pitches, spider_angles in degrees.

    The segments are the demo's: pointy-top hexagons of flat width pitch less
    a gap of pitch / 40. The outer disk clips the outermost ones; the spiders
    run from half way into the inner disk to as far beyond the outer rim, so
    that both rims cross them.
    """
    cu, cv = centre
    r_in, r_out = rims
    radius = pitch * (1 - 1 / 40) / math.sqrt(3)
    # The segment at axial (q, r) is centred (q + r / 2, r sqrt(3) / 2)
    # pitches from the middle, q^2 + q r + r^2 pitches squared away: at least
    # 3/4 of max(|q|, |r|, |q + r|)^2, which bounds the patch to search.
    n = int(2 * r_out / math.sqrt(3)) + 1
    segments = tuple(pkg.RegularPolygon(cu + pitch * (q + r / 2), cv + pitch * r * math.sqrt(3) / 2, radius, 6, math.pi / 6)
                     for q in range(-n, n + 1) for r in range(-n, n + 1)
                     if r_in * r_in < q * q + q * r + r * r < r_out * r_out)  # fmt: skip
    outer, inner = pkg.Disk(cu, cv, r_out * pitch), pkg.Disk(cu, cv, r_in * pitch)
    near, far = 0.5 * r_in * pitch, (r_out + 0.5 * r_in) * pitch
    spiders = []
    for angle in spider_angles:
        c, s = math.cos(math.radians(angle)), math.sin(math.radians(angle))
        spiders.append(pkg.Band(cu + near * c, cv + near * s, cu + far * c, cv + far * s, spider_width * pitch))
    shape = pkg.union(*segments) & outer - inner - pkg.union(*spiders)
    return Pupil(segments, outer, inner, tuple(spiders), shape)


def pupil_pitch(side, jac, r_out, fill):
    """The pitch that makes the outer rim `fill` of the circle inscribed in the side x side image (the demo's rule)."""
    a, b, c, e = jac
    inscribed = side * abs(a * e - b * c) / (2 * max(math.hypot(a, c), math.hypot(b, e)))
    return fill * inscribed / r_out


# The 18 segments of the demo: two rings about a missing centre one. The
# outer rim cuts the six corner segments (centred 2 pitches out, their outer
# sides at 2.49), and each spider crosses the obscuration's rim in a segment
# of the inner ring and the outer rim in a corner segment.
PUPIL_18 = dict(rims=(0.75, 2.42), spider_angles=(5.0, 125.0, 245.0), spider_width=1 / 20)
# 798 segments: the patch less its 19 middle ones (within 2 pitches) and
# those 15 pitches or more out; the next centres lie at sqrt(7) and
# sqrt(223) = 14.93 pitches.
PUPIL_798 = dict(rims=(2.3, 14.95), spider_angles=tuple(15.0 + 60.0 * k for k in range(6)), spider_width=1 / 10)


@dataclasses.dataclass(kw_only=True)
class PupilWorkload(WorkloadData):
    """PixelGrid.coverage of a segmented pupil on the side x side affine grid of Jacobian jac (det: a pixel's area)."""

    ctx: Ctx
    grid: object
    side: int
    jac: tuple
    det: float
    pupil: Pupil

    def package(self, out, workers):
        return self.grid.coverage(self.pupil.shape, out=out, workers=workers)

    @functools.cached_property
    def partial(self) -> np.ndarray:
        """For every pixel, how many primitives leave it strictly between 0 and 1 by their own coverage.

        Each primitive is covered on the pixels of its box alone, a grid of
        its own whose origin is that box's first pixel.
        """
        a, b, c, e = self.jac
        u0, v0 = GRID_ORIGIN
        det = a * e - b * c
        count = np.zeros((self.side, self.side), np.uint16)
        for p in self.pupil.primitives:
            bu0, bv0, bu1, bv1 = p.bounds
            du, dv = np.array([bu0, bu1, bu1, bu0]) - u0, np.array([bv0, bv0, bv1, bv1]) - v0
            x, y = (e * du - b * dv) / det, (a * dv - c * du) / det  # the box's corners in the pixel frame
            j0, j1 = (int(np.clip(k, 0, self.side)) for k in (np.floor(x.min()) - 1, np.ceil(x.max()) + 2))
            i0, i1 = (int(np.clip(k, 0, self.side)) for k in (np.floor(y.min()) - 1, np.ceil(y.max()) + 2))
            if j1 <= j0 or i1 <= i0:
                continue
            sub = self.ctx.pkg.PixelGrid((i1 - i0, j1 - j0), origin=(u0 + a * j0 + b * i0, v0 + c * j0 + e * i0),
                                         jacobian=((a, b), (c, e)))  # fmt: skip
            f = sub.coverage(p)
            count[i0:i1, j0:j1] += (f > 0) & (f < 1)
        return count


@dataclasses.dataclass(kw_only=True)
class PixelPupilWorkload(WorkloadData):
    """fenwok.coverage of a segmented pupil on pixels with a Jacobian each; bend the distortion's (grid_pixels)."""

    ctx: Ctx
    side: int
    pixels: Pixels
    bend: tuple
    pupil: Pupil

    @property
    def streamed(self) -> list[np.ndarray]:
        return [self.pixels.u, self.pixels.v, *self.pixels.jac]

    def package(self, out, workers):
        p = self.pixels
        return self.ctx.pkg.coverage(self.pupil.shape, p.u, p.v, *p.jac, out=out, workers=workers)


def affine_pupil(ctx, side, segments, geometry):
    side = scaled(ctx, side, 64)
    grid = ctx.pkg.PixelGrid((side, side), origin=GRID_ORIGIN, jacobian=(SHEARED[:2], SHEARED[2:]))
    pitch = pupil_pitch(side, SHEARED, geometry["rims"][1], 0.92)
    pupil = hex_pupil(ctx.pkg, grid_centre(side, SHEARED), pitch, **geometry)
    assert len(pupil.segments) == segments, len(pupil.segments)
    a, b, c, e = SHEARED
    return PupilWorkload(title=f"PixelGrid.coverage, {segments}-segment pupil on a {side}x{side} sheared, rotated grid",
                         points=side * side, out_shape=(side, side), ctx=ctx, grid=grid, side=side, jac=SHEARED,
                         det=abs(a * e - b * c), pupil=pupil)  # fmt: skip


def pupil_18(ctx, side=4096):
    return affine_pupil(ctx, side, 18, PUPIL_18)


def pupil_798(ctx, side=2048):
    return affine_pupil(ctx, side, 798, PUPIL_798)


@dataclasses.dataclass(kw_only=True)
class GradWorkload(WorkloadData):
    """PixelGrid.coverage_grad of a segmented pupil whose primitives are named, on an affine grid, beside its coverage.

    params: the primitive parameters of the sparse rows; centre: the point
    the whole shape's rotation and scaling turn about.
    """

    ctx: Ctx
    grid: object
    shape: object
    params: tuple
    centre: tuple
    det: float


def grad_pupil_18(ctx, side=4096):
    """pupil_18 with its rims, segments and spiders named; 20 parameters: the rims' centres and radii, seven segments' centres."""
    w = pupil_18(ctx, side)
    pkg, p = ctx.pkg, w.pupil
    segments = [pkg.RegularPolygon(s.uc, s.vc, s.radius, s.n, s.angle, name=f"seg{k}") for k, s in enumerate(p.segments)]
    outer = pkg.Disk(p.outer.uc, p.outer.vc, p.outer.radius, name="outer")
    inner = pkg.Disk(p.inner.uc, p.inner.vc, p.inner.radius, name="inner")
    spiders = [pkg.Band(b.u1, b.v1, b.u2, b.v2, b.width, name=f"spider{k}") for k, b in enumerate(p.spiders)]
    shape = pkg.union(*segments) & outer - inner - pkg.union(*spiders)
    params = (*(f"{d}.{f}" for d in ("outer", "inner") for f in ("uc", "vc", "radius")),
              *(f"seg{k}.{f}" for k in range(7) for f in ("uc", "vc")))  # fmt: skip
    return GradWorkload(title=f"PixelGrid.coverage_grad, 18-segment pupil on a {w.side}x{w.side} sheared, rotated grid",
                        points=w.points, ctx=ctx, grid=w.grid, shape=shape, params=params, centre=(p.outer.uc, p.outer.vc),
                        det=w.det)  # fmt: skip


def pupil_18_distorted(ctx):
    """The 18 segments on the image of the distortion table, a little smaller: the bend moves its sides inwards."""
    side = scaled(ctx, 2048, 64)
    pix = grid_pixels(side, IMAGE_JAC, BEND)
    cu, cv = pix.middle(side)
    pupil = hex_pupil(ctx.pkg, (cu + 0.31, cv - 0.27), pupil_pitch(side, IMAGE_JAC, PUPIL_18["rims"][1], 0.85), **PUPIL_18)
    return PixelPupilWorkload(title=f"fenwok.coverage, 18-segment pupil on a {side}x{side} image with a Jacobian per pixel",
                              points=side * side, ctx=ctx, side=side, pixels=pix, bend=BEND, pupil=pupil)  # fmt: skip


# ---------------------------------------------------------------------------
# Segmented mirrors: each segment's coverage as a sparse row, and the phase


@dataclasses.dataclass(kw_only=True)
class SegmentWorkload(WorkloadData):
    """PixelGrid.segment_coverage of a pupil's segments within its occulters, and the phase of J terms per segment.

    within is the outer disk less the inner one and the spiders; union the
    whole pupil, union(*segments) & within, the coverage of which the rows
    add up to. S and coefficients (K, J) are for the phase workload.
    """

    ctx: Ctx
    grid: object
    side: int
    pupil: Pupil
    within: object
    union: object
    centres: np.ndarray
    S: object = None
    coefficients: np.ndarray | None = None


def _segments(ctx, side, geometry):
    side = scaled(ctx, side, 64)
    grid = ctx.pkg.PixelGrid((side, side), origin=GRID_ORIGIN, jacobian=(SHEARED[:2], SHEARED[2:]))
    pitch = pupil_pitch(side, SHEARED, geometry["rims"][1], 0.92)
    pupil = hex_pupil(ctx.pkg, grid_centre(side, SHEARED), pitch, **geometry)
    within = pupil.outer - pupil.inner - ctx.pkg.union(*pupil.spiders)
    centres = np.array([(s.uc, s.vc) for s in pupil.segments])
    return dict(points=side * side, ctx=ctx, grid=grid, side=side, pupil=pupil, within=within,
                union=ctx.pkg.union(*pupil.segments) & within, centres=centres)  # fmt: skip


def segments_798(ctx, side=2048):
    d = _segments(ctx, side, PUPIL_798)
    return SegmentWorkload(title=f"PixelGrid.segment_coverage, 798 segments within six spiders and two rims, "
                           f"{d['side']}x{d['side']} sheared grid", **d)  # fmt: skip


def segment_phase_798(ctx, side=2048):
    d = _segments(ctx, side, PUPIL_798)
    S = d["grid"].segment_coverage(d["pupil"].segments, within=d["within"])
    coefficients = np.random.default_rng(798).normal(0.0, 1.0, (S.shape[0], 3))
    return SegmentWorkload(title=f"PixelGrid.segment_phase, piston, tip and tilt of 798 segments, {d['side']}x{d['side']}",
                           S=S, coefficients=coefficients, **d)  # fmt: skip


# ---------------------------------------------------------------------------
# dask


def dask_disk(ctx):
    """The README's dask example: enclosed_circle over a lazy affine grid, built block by block."""
    import dask.array as da

    side, chunk = scaled(ctx, 8192, 64), scaled(ctx, 2048, 16)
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

    return DaskWorkload(title=f"enclosed_circle through dask map_blocks, {side}x{side} grid in {chunk}x{chunk} chunks",
                        points=side * side, out_shape=(side, side), lazy=lazy, direct=direct, radius=radius,
                        det=abs(jac[0] * jac[3] - jac[1] * jac[2]))  # fmt: skip


# ---------------------------------------------------------------------------
# Grids from WCSs, and aperture photometry


def sip_wcs(side, strength=1.0):
    """A TAN-SIP WCS of a side x side image, 0.2" pixels turned by 30 degrees, its SIP distortion moving the corners
    by some strength * 3% of the side (the pixels' areas change by some strength * 12% across it)."""
    from astropy import wcs

    w = wcs.WCS(naxis=2)
    w.wcs.ctype = ["RA---TAN-SIP", "DEC--TAN-SIP"]
    w.wcs.crval = [150.1, 2.2]
    w.wcs.crpix = [side / 2 + 0.5, side / 2 + 0.5]
    s, t = 0.2 / 3600, math.radians(30.0)
    w.wcs.cd = [[-s * math.cos(t), s * math.sin(t)], [s * math.sin(t), s * math.cos(t)]]
    a, b = np.zeros((4, 4)), np.zeros((4, 4))
    h = side / 2
    k = strength * 0.03 * h  # pixels of shift at a corner, term by term
    a[2, 0], a[1, 1], a[0, 2], a[3, 0], a[1, 2] = k / h**2, -0.6 * k / h**2, 0.4 * k / h**2, 0.5 * k / h**3, -0.3 * k / h**3
    b[0, 2], b[1, 1], b[2, 0], b[0, 3], b[2, 1] = 0.8 * k / h**2, 0.7 * k / h**2, -0.3 * k / h**2, -0.4 * k / h**3, 0.2 * k / h**3
    w.sip = wcs.Sip(a, b, None, None, w.wcs.crpix)
    w.pixel_shape = (side, side)
    w.wcs.set()
    return w


@dataclasses.dataclass(kw_only=True)
class WcsWorkload(WorkloadData):
    """PixelGrid.from_wcs of a side x side SIP WCS beside astropy's all_pix2world on the same pixels (x, y)."""

    ctx: Ctx
    wcs: object
    side: int
    x: np.ndarray
    y: np.ndarray


def wcs_grid(ctx, side=4096):
    side = scaled(ctx, side, 64)
    y, x = np.indices((side, side), dtype=np.float64)
    return WcsWorkload(title=f"PixelGrid.from_wcs, {side}x{side} SIP WCS", points=side * side, ctx=ctx,
                       wcs=sip_wcs(side), side=side, x=x, y=y)  # fmt: skip


@dataclasses.dataclass(kw_only=True)
class PhotometryWorkload(WorkloadData):
    """PixelGrid.photometry of `count` disks of `radius` on a side x side image of identity pixels (points: apertures)."""

    ctx: Ctx
    grid: object
    image: np.ndarray
    xy: np.ndarray
    radius: float
    shapes: list


def photometry(ctx, side=4096, count=10000, radius=5.0):
    side, count = scaled(ctx, side, 64), max(100, int(count * ctx.scale**2))
    rng = np.random.default_rng(7)
    image = rng.random((side, side))
    xy = rng.uniform(radius + 1, side - radius - 2, size=(count, 2))
    shapes = [ctx.pkg.Disk(float(x), float(y), radius) for x, y in xy]
    return PhotometryWorkload(title=f"PixelGrid.photometry, {count:,} disks of radius {radius:g} on a {side}x{side} image",
                              points=count, ctx=ctx, grid=ctx.pkg.PixelGrid((side, side)), image=image, xy=xy,
                              radius=radius, shapes=shapes)  # fmt: skip
