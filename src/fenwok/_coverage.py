"""The coverage functions over NumPy arrays.

Each function first hands its arguments to the core as they are: C-contiguous
float64 arrays of one shape and Python floats pass, and the call costs a few
microseconds. For anything else the core returns the index of the first
argument not in its form (or raises, naming the parameter, for a value it
sees to be wrong), and `fenwok._args` checks the arguments from there and
brings them into that form (its docstring states the rules: dtypes,
broadcasting, `out`, memory, the errors that name the argument); nothing is
allocated or written before they pass.

The results are exact area fractions but for two, whose docstrings say so
first: `enclosed_circle` puts the rim under its tangent line (`disk_frac` is
the exact disk), and `enclosed_strut` limits its band to a disk by each
pixel's centre. `poly_grid_contains` tests points, not areas.

A long call can be interrupted (Ctrl-C raises KeyboardInterrupt within a few
tens of milliseconds); `out` is then partly written.
"""

from __future__ import annotations

import math

from collections.abc import Callable
from typing import Any, TypeAlias, TypeVar, overload

import numpy as np
import numpy.typing as npt

from fenwok import _args, _core, _region
from fenwok._args import FloatArray, MaskArray, Real, Signature
from fenwok._region import Region
from fenwok.shapes import Disk, Ellipse, Shape, kernel_of, program
from fenwok._workers import resolve

__all__ = [
    "FloatArray",
    "MaskArray",
    "Real",
    "disk_frac",
    "ellipse_frac",
    "enclosed_circle",
    "coverage",
    "enclosed_strut",
    "pixel_frac",
    "poly_grid_contains",
    "polygon_frac",
]

_MaskT = TypeVar("_MaskT", npt.NDArray[np.bool_], npt.NDArray[np.uint8])

CoreCall: TypeAlias = Callable[..., Any]


class _Elementwise:
    """One element-wise function: its core, called first with the arguments as given, then with them checked."""

    __slots__ = ("args", "core")

    def __init__(self, core: CoreCall, args: Signature) -> None:
        self.core = core
        self.args = args

    def __call__(self, args: tuple[object, ...], out: FloatArray | None, workers: int | None) -> FloatArray:
        w = resolve(workers)
        result = self.core(*args, out, w, False)
        if type(result) is int:  # the first argument not in the core's form
            result = self.core(*self.args.prepare(args, out, result), out, w, True)
            if type(result) is int:  # the arguments were brought into the core's form above
                raise AssertionError(f"{self.args.func}(): the core refused the checked argument {result}")
        return result  # type: ignore[no-any-return]


_PIXEL = ("u", "v", "x", "y", "dudx", "dudy", "dvdx", "dvdy")
_CENTRES = ("x", "y", "u", "v")
_JACOBIAN = ("dudx", "dudy", "dvdx", "dvdy")
_STRUT = ("diameter", "u1", "v1", "nu1", "nv1", "u2", "v2", "nu2", "nv2")

_pixel_frac = _Elementwise(_core.pixel_frac, Signature("pixel_frac", ("u0", "v0", "nu", "nv", *_PIXEL)))
_enclosed_circle = _Elementwise(
    _core.enclosed_circle,
    Signature("enclosed_circle", (*_CENTRES, "uc", "vc", "radius", *_JACOBIAN), scalars=("uc", "vc", "radius")),
)
_enclosed_strut = _Elementwise(
    _core.enclosed_strut, Signature("enclosed_strut", (*_CENTRES, *_STRUT, *_JACOBIAN), scalars=_STRUT)
)
_disk_frac = _Elementwise(
    _core.disk_frac,
    Signature(
        "disk_frac",
        ("u", "v", "uc", "vc", "radius", *_JACOBIAN),
        scalars=("uc", "vc", "radius"),
        finite=("uc", "vc"),
        nonnegative=("radius",),
    ),
)
_ellipse_frac = _Elementwise(
    _core.ellipse_frac,
    Signature(
        "ellipse_frac",
        ("u", "v", "uc", "vc", "a", "b", "angle", *_JACOBIAN),
        scalars=("uc", "vc", "a", "b", "angle"),
        finite=("uc", "vc", "angle"),
        nonnegative=("a", "b"),
    ),
)
# polygon_frac's core closes over the region's rings, so its function is made per call.
_POLYGON = Signature("polygon_frac", ("u", "v", *_JACOBIAN))


def pixel_frac(
    u0: npt.ArrayLike,
    v0: npt.ArrayLike,
    nu: npt.ArrayLike,
    nv: npt.ArrayLike,
    u: npt.ArrayLike,
    v: npt.ArrayLike,
    x: npt.ArrayLike,
    y: npt.ArrayLike,
    dudx: npt.ArrayLike,
    dudy: npt.ArrayLike,
    dvdx: npt.ArrayLike,
    dvdy: npt.ArrayLike,
    *,
    out: FloatArray | None = None,
    workers: int | None = None,
) -> FloatArray:
    """Fraction of each pixel on the covered side of a straight edge.

    The edge passes through (u0, v0); its covered side is the open half-plane
    nu*(U - u0) - nv*(V - v0) > 0 of world points (U, V), so (nu, -nv) points
    into it. Pixels have world centres (u, v), pixel-frame centres (x, y) and
    Jacobians (dudx, dudy, dvdx, dvdy). When all of u0, v0, nu, nv are scalars,
    one edge serves every pixel; when any of them is an array, each pixel has
    an edge of its own and all twelve inputs broadcast together.
    """
    return _pixel_frac((u0, v0, nu, nv, u, v, x, y, dudx, dudy, dvdx, dvdy), out, workers)


def enclosed_circle(
    x: npt.ArrayLike,
    y: npt.ArrayLike,
    u: npt.ArrayLike,
    v: npt.ArrayLike,
    uc: Real,
    vc: Real,
    radius: Real,
    dudx: npt.ArrayLike,
    dudy: npt.ArrayLike,
    dvdx: npt.ArrayLike,
    dvdy: npt.ArrayLike,
    *,
    out: FloatArray | None = None,
    workers: int | None = None,
) -> FloatArray:
    """Approximate fraction of each pixel inside the disk of centre (uc, vc): near the rim, under its tangent line.

    `disk_frac` gives the exact fraction. Here pixels well inside get 1 and
    pixels well outside 0; a pixel near the rim gets the exact fraction on
    the disk's side of the rim's tangent line at the rim point nearest its
    centre, never below the true one and above it by up to 0.118/R of a
    square pixel for a radius of R >= 1 pixel sides (the README derives the
    bound for any pixel; a disk smaller than the pixel gets its share of the
    pixel's area).
    """
    return _enclosed_circle((x, y, u, v, uc, vc, radius, dudx, dudy, dvdx, dvdy), out, workers)


def enclosed_strut(
    x: npt.ArrayLike,
    y: npt.ArrayLike,
    u: npt.ArrayLike,
    v: npt.ArrayLike,
    diameter: Real,
    u1: Real,
    v1: Real,
    nu1: Real,
    nv1: Real,
    u2: Real,
    v2: Real,
    nu2: Real,
    nv2: Real,
    dudx: npt.ArrayLike,
    dudy: npt.ArrayLike,
    dvdx: npt.ArrayLike,
    dvdy: npt.ArrayLike,
    *,
    out: FloatArray | None = None,
    workers: int | None = None,
) -> FloatArray:
    """Fraction of each pixel between two edges, for the pixels whose centre lies in a disk: the disk is not clipped.

    The result is the fraction on the covered side of edge 1 (through (u1, v1),
    pair (nu1, nv1)) minus that of edge 2, for pixels whose centre lies inside
    the disk of the given diameter about the midpoint of the two edge points,
    and 0 for the others. With parallel edges of the same pair and edge 2 on
    the covered side of edge 1 this is the exact fraction of the band between
    them; where the disk's rim crosses a pixel, the pixel gets all of its
    band or none of it.
    """
    args = (x, y, u, v, diameter, u1, v1, nu1, nv1, u2, v2, nu2, nv2, dudx, dudy, dvdx, dvdy)
    return _enclosed_strut(args, out, workers)


def disk_frac(
    u: npt.ArrayLike,
    v: npt.ArrayLike,
    uc: Real,
    vc: Real,
    radius: Real,
    dudx: npt.ArrayLike,
    dudy: npt.ArrayLike,
    dvdx: npt.ArrayLike,
    dvdy: npt.ArrayLike,
    *,
    out: FloatArray | None = None,
    workers: int | None = None,
) -> FloatArray:
    """The exact fraction of each pixel's parallelogram inside the closed disk of centre (uc, vc) and the given radius.

    Pixels have world centres (u, v) and Jacobians (dudx, dudy, dvdx, dvdy).
    The radius must be finite and not negative (0 gives 0), the centre finite.
    A pixel with a non-finite centre or Jacobian gets 0; a pixel of zero area
    gets 1 when its centre lies in the disk, else 0.
    """
    return _disk_frac((u, v, uc, vc, radius, dudx, dudy, dvdx, dvdy), out, workers)


def ellipse_frac(
    u: npt.ArrayLike,
    v: npt.ArrayLike,
    uc: Real,
    vc: Real,
    a: Real,
    b: Real,
    angle: Real,
    dudx: npt.ArrayLike,
    dudy: npt.ArrayLike,
    dvdx: npt.ArrayLike,
    dvdy: npt.ArrayLike,
    *,
    out: FloatArray | None = None,
    workers: int | None = None,
) -> FloatArray:
    """The exact fraction of each pixel's parallelogram inside the closed ellipse of centre (uc, vc).

    The ellipse has semi-axes a (along the direction `angle` radians
    counter-clockwise from the u axis) and b, finite and not negative; the
    centre and the angle must be finite. Pixels as in `disk_frac`.
    """
    return _ellipse_frac((u, v, uc, vc, a, b, angle, dudx, dudy, dvdx, dvdy), out, workers)


def polygon_frac(
    u: npt.ArrayLike,
    v: npt.ArrayLike,
    region: Region,
    dudx: npt.ArrayLike,
    dudy: npt.ArrayLike,
    dvdx: npt.ArrayLike,
    dvdy: npt.ArrayLike,
    *,
    out: FloatArray | None = None,
    workers: int | None = None,
) -> FloatArray:
    """The exact fraction of each pixel's parallelogram inside a polygon region.

    The region is the even-odd region of its rings: an (x, y) pair of vertex
    arrays, a sequence of (N, 2) arrays, or a shapely Polygon, MultiPolygon or
    collection of them (see `fenwok._region`); rings may touch and cross.
    Pixels have world centres (u, v) and Jacobians (dudx, dudy, dvdx, dvdy),
    as in `disk_frac`. A pixel with a non-finite centre or Jacobian gets 0; a
    pixel of zero area gets its centre's value under the rule of
    `poly_grid_contains`, decided exactly (inside when an odd number of edges
    cross the horizontal line through it strictly left of it, an edge counting
    where its lower end lies below the centre and its upper end not). For an
    affine grid, `PixelGrid.region` is faster.
    """
    rx, ry, rs = _region.rings(_POLYGON.func, "region", region)

    def core(
        u: object, v: object, dudx: object, dudy: object, dvdx: object, dvdy: object, out: object, workers: int, strided: bool
    ) -> Any:
        return _core.polygon_frac(rx, ry, rs, u, v, dudx, dudy, dvdx, dvdy, out, workers, strided, 0)

    return _Elementwise(core, _POLYGON)((u, v, dudx, dudy, dvdx, dvdy), out, workers)


_COVERAGE = Signature("coverage", ("u", "v", *_JACOBIAN))


def coverage(
    shape: Shape,
    u: npt.ArrayLike,
    v: npt.ArrayLike,
    dudx: npt.ArrayLike,
    dudy: npt.ArrayLike,
    dvdx: npt.ArrayLike,
    dvdy: npt.ArrayLike,
    *,
    out: FloatArray | None = None,
    workers: int | None = None,
) -> FloatArray:
    """The exact fraction of each pixel's parallelogram inside a shape (see `fenwok.shapes`).

    The shape is any composition of disks, ellipses, half-planes and polygons
    (union, intersection, difference, symmetric difference, complement);
    every pixel's fraction is exact whatever number of boundaries cross it.
    Pixels have world centres (u, v) and Jacobians (dudx, dudy, dvdx, dvdy),
    broadcast together. A pixel with a non-finite centre or Jacobian gets 0;
    a pixel of zero area gets its centre's membership (`Shape.contains`). A
    shape of one disk, ellipse or polygon gives the bits of `disk_frac`,
    `ellipse_frac` and `polygon_frac`. For an affine grid,
    `PixelGrid.coverage` is faster.
    """
    if not isinstance(shape, Shape):
        raise TypeError(f"coverage(): shape must be a fenwok shape, not {type(shape).__name__}")
    one = kernel_of(shape)
    if isinstance(one, Disk):
        return disk_frac(u, v, one.uc, one.vc, one.radius, dudx, dudy, dvdx, dvdy, out=out, workers=workers)
    if isinstance(one, Ellipse):
        return ellipse_frac(u, v, one.uc, one.vc, one.a, one.b, one.angle, dudx, dudy, dvdx, dvdy, out=out, workers=workers)
    if one is not None:
        return polygon_frac(u, v, one.rings, dudx, dudy, dvdx, dvdy, out=out, workers=workers)
    prog = program(shape)

    def core(
        u: object, v: object, dudx: object, dudy: object, dvdx: object, dvdy: object, out: object, workers: int, strided: bool
    ) -> Any:
        return _core.shape_frac(prog, u, v, dudx, dudy, dvdx, dvdy, out, workers, strided, 0)

    return _Elementwise(core, _COVERAGE)((u, v, dudx, dudy, dvdx, dvdy), out, workers)


def shape_area(shape: Shape) -> float:
    """The area of a bounded shape: its coverage of a grid of 256 x 256 cells over its box, summed exactly."""
    u0, v0, u1, v1 = shape.bounds
    if not (u1 > u0 and v1 > v0):
        return 0.0
    n = 256
    du, dv = (u1 - u0) / n, (v1 - v0) / n
    frac = _core.shape_frac_grid(program(shape), u0 + du / 2, v0 + dv / 2, du, 0.0, 0.0, dv, n, n, None, 1)
    return math.fsum(frac.ravel().tolist()) * (du * dv)


@overload
def poly_grid_contains(
    poly_x: npt.ArrayLike,
    poly_y: npt.ArrayLike,
    grid_x: npt.ArrayLike,
    grid_y: npt.ArrayLike,
    *,
    out: None = None,
    workers: int | None = None,
) -> npt.NDArray[np.bool_]: ...
@overload
def poly_grid_contains(
    poly_x: npt.ArrayLike,
    poly_y: npt.ArrayLike,
    grid_x: npt.ArrayLike,
    grid_y: npt.ArrayLike,
    *,
    out: _MaskT,
    workers: int | None = None,
) -> _MaskT: ...
def poly_grid_contains(
    poly_x: npt.ArrayLike,
    poly_y: npt.ArrayLike,
    grid_x: npt.ArrayLike,
    grid_y: npt.ArrayLike,
    *,
    out: MaskArray | None = None,
    workers: int | None = None,
) -> MaskArray:
    """Mask of the grid points (grid_x[k], grid_y[i]) inside a polygon, of shape (ny, nx).

    The polygon has vertices (poly_x[j], poly_y[j]) and is closed by the edge
    from the last vertex back to the first; a self-intersecting outline is
    filled by parity. A point on a left or bottom side is outside, one on a
    right or top side inside. grid_x must be ascending: the rows are filled by
    one merge of grid_x with the sorted edge crossings, and any other order
    gives that merge's result, not a containment test. grid_y may come in any
    order. With several workers the rows are split into bands.

    Should memory for a row's crossings run out, MemoryError says which rows
    are complete; the others are untouched.
    """
    func = "poly_grid_contains"
    w = resolve(workers)
    result = _core.poly_grid_contains(poly_x, poly_y, grid_x, grid_y, out, w)
    if type(result) is not int:
        return result  # type: ignore[no-any-return]
    px, py, gx, gy = (
        _args.vector(func, k, a) for k, a in (("poly_x", poly_x), ("poly_y", poly_y), ("grid_x", grid_x), ("grid_y", grid_y))
    )
    _args.same_length(func, "poly_x and poly_y", px, py)
    shape = (gy.size, gx.size)
    if out is not None:
        _args.check_out(func, out, _args.MASK_DTYPES, shape)
    _args.check_size(func, shape, 1, 1, sum(8 * a.size for a in (px, py, gx, gy)))
    px, py, gx, gy = (_args.float64_vector(a) for a in (px, py, gx, gy))
    result = _core.poly_grid_contains(px, py, gx, gy, out, w)
    if type(result) is int:
        raise AssertionError(f"{func}(): the core refused the checked argument {result}")
    return result  # type: ignore[no-any-return]
