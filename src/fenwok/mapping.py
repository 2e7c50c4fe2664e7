"""Pixel grids from mappings and from astropy WCSs: every pixel's world centre and Jacobian.

`PixelGrid.from_mapping(shape, mapping, jacobian=None)` and
`PixelGrid.from_wcs(wcs, shape=None)` (here `from_mapping` and `from_wcs`)
build the grid that the coverage functions take from a mapping of the pixel
frame (x = column, y = row) to the world frame (u, v).

Sampling. The mapping is called once, on the pixel centres and a border of
two pixels around them: x = -2 .. nx + 1, y = -2 .. ny + 1 (the border only
where the derivatives are not given). Without `jacobian` the derivatives
are the five-point central differences of those samples at a step of one
pixel,

    f'(x) ~ (f(x - 2) - 8 f(x - 1) + 8 f(x + 1) - f(x + 2)) / 12,

along x for dudx, dvdx and along y for dudy, dvdy. Its errors, with
h = 1 pixel:

* truncation: f'(x) - D = (h^4 / 30) f^(5)(xi) for some xi within two
  pixels: at most M5/30, M5 the largest fifth derivative along the line in
  pixel units; 0 for a polynomial of degree 4 or less (SIP distortions are
  polynomials; their composition with a projection has fifth derivatives of
  order |J| / L^4 for a field of L pixels, ~1e-14 |J| at L = 2048);
* rounding: each sample carries the mapping's own relative error eps_f
  (2^-53 for values rounded once), the stencil's weights add up to 18/12,
  and its own arithmetic adds a few roundings of terms up to 8 |f|: at most
  (3/2 eps_f + 6 * 2^-53) F, F the largest |f| among the samples.

So the worst relative error of a Jacobian entry is
M5 / (30 |J|) + (3/2 eps_f + 6 * 2^-53) F / |J|, where F / |J| is the
coordinate scale in pixel widths: for a correctly rounded mapping whose
world coordinates stay within 10^4 pixel widths of the world origin, some
8e-12 (for a TAN WCS 1 degree across at 1e-4 degree pixels: 1e-12). The step
of one pixel is the grid's own samples: no further evaluation, and the
smallest rounding error of any step up to a pixel. A smaller step (the usual
eps^(1/3) of central differences) trades truncation for rounding error
eps_f F / h: at h = 2^-17 it would be 10^5 times the rounding error here.
Where the mapping bends on the scale of a pixel, the truncation error is
small beside the parallelogram model's own error (below).

Affine mappings. A mapping is taken for affine when every sample agrees
with one affine map to within 2^-44 of the coordinate scale: for u,
|u(x, y) - (u0 + a x + b y)| <= 2^-44 (max |u| + (|a| + |b|) (max(nx, ny) + 3))
at every sample, the same for v, with u0 = u(0, 0) and a, b from the
differences across the first row and column (to the sample at x = 1 or y = 1
where the grid is one pixel wide). With `jacobian` given, a and b are its
values at pixel (0, 0) and each of its arrays must be within 2^-44 of its
largest entry of that value everywhere. The grid is then
`PixelGrid(shape, (u0, v0), ((a, b), (c, d)))`, the affine grid and its fast
paths; where the mapping computes an affine map with coefficients exact in
binary, exactly, u0, a and b are exact too and the grid is that one bit
for bit. The test is exact-safe: the general path would build its grid from
these very samples, and its differences from them (the stencil is linear in
the samples, weights summing to 18/12), so a mapping taken for affine gives
an affine grid whose centres are within the tolerance, and whose Jacobian
within 3/2 of it per pixel, of the grid the general path would build. A
mapping that departs from every affine map by more than 2^-44 of its
coordinate scale at some sample (several roundings of a computation that
is affine in exact arithmetic stay far below) is never taken for affine.

The parallelogram model. A pixel is the parallelogram of its centre's
Jacobian; the mapping carries the unit square onto a curved quadrilateral.
With f(s) = f(0) + J s + H[s, s] / 2 + ..., H the second derivatives, its
area is the integral of det Df(s) over the square. The linear terms
integrate to 0 over the symmetric square, and with the moments
int s_x^2 = int s_y^2 = 1/12, int s_x s_y = 0, the second derivatives add

    dA = (1/12) (u_xx v_xy - u_xy v_xx + u_xy v_yy - u_yy v_xy)

(and third derivatives (1/24) (u_x (v_xxy + v_yyy) + v_y (u_xxx + u_xyy)
- u_y (v_xxx + v_xyy) - v_x (u_xxy + u_yyy)) beside them), so
|dA| <= (1/6) max|f''|^2, the area the parallelogram misses; for a mapping
of degree 2 dA is exact. Its sides are chords of curved sides: a point of
the true pixel's boundary lies within delta = (|f_xx| + 2 |f_xy| + |f_yy|)/8
of the parallelogram's, so a pixel that a shape's boundary crosses may be
off by up to its perimeter times delta. Over a shape that the grid holds,
the fractions times |det J| add up to the shape's area within the sum of
|dA| over the pixels it covers and of perimeter times delta over those its
boundary crosses (tests/test_mapping.py checks it).

from_wcs. The world frame is the WCS's intermediate world coordinates in
degrees, the projection plane at the reference point CRVAL: u along the
longitude axis, toward increasing longitude (east) at CRVAL, v toward
increasing latitude (north). The samples come from astropy's full
transformation, the one `all_pix2world` runs (detector and table distortions,
SIP, then WCSLIB's linear transformation with its distortions, the
projection and the rotation), stopped at the projection plane: u and v are
the intermediate world coordinates that WCSLIB's p2s computes on the way to
the sky, the world coordinates of the same call being all_pix2world's. A WCS
without distortion is affine there and gives the affine grid.
"""

from __future__ import annotations

import math
from collections.abc import Callable
from typing import TYPE_CHECKING, Any

import numpy as np

from fenwok import _args
from fenwok._args import FloatArray

if TYPE_CHECKING:
    from fenwok.grid import PixelGrid

__all__ = ["AFFINE_TOLERANCE", "from_mapping", "from_wcs"]

#: A mapping is affine when its samples agree with one affine map to within
#: this share of the coordinate scale (see the module's documentation).
AFFINE_TOLERANCE = 2.0**-44

# The border of samples around the grid that the five-point stencil needs.
_BORDER = 2
# from_wcs evaluates the WCS on bands of this many samples at a time, so that
# the transformation's temporaries stay small.
_WCS_BAND = 1 << 20

Mapping = Callable[[FloatArray, FloatArray], Any]


def _shape(func: str, shape: object) -> tuple[int, int]:
    if not isinstance(shape, (tuple, list)) or len(shape) != 2:
        raise ValueError(f"{func}(): shape must be (ny, nx), not {shape!r}")
    ny, nx = (_args.index(func, k, s) for k, s in zip(("ny", "nx"), shape))
    return ny, nx


def _call(func: str, name: str, f: Mapping, x: FloatArray, y: FloatArray, count: int) -> list[FloatArray]:
    """f(x, y) as `count` finite float64 arrays of x's shape; ValueError or TypeError naming `name` otherwise."""
    got = f(x, y)
    what = "(u, v)" if count == 2 else "(dudx, dudy, dvdx, dvdy)"
    if isinstance(got, np.ndarray) and got.ndim >= 1 and got.shape[0] == count:
        got = tuple(got)
    if not isinstance(got, (tuple, list)) or len(got) != count:
        raise ValueError(f"{func}(): {name} must return {count} arrays {what}, not {type(got).__name__}")
    out = []
    for k, a in enumerate(got):
        arr = _args.real_array(func, f"{name}'s result [{k}]", a)
        if arr.shape != x.shape:
            raise ValueError(
                f"{func}(): {name} returned an array of shape {arr.shape} for pixel arrays of shape {x.shape} (result [{k}] of {what})"
            )
        arr = np.ascontiguousarray(arr, dtype=np.float64)
        if not np.isfinite(arr).all():
            raise ValueError(f"{func}(): {name} returned a value that is not finite (result [{k}] of {what})")
        out.append(arr)
    return out


def _stencil(f: FloatArray, axis: int) -> FloatArray:
    """The five-point central difference at a step of one sample along `axis`, on the interior (border 2)."""
    b = _BORDER
    n = f.shape[axis] - 2 * b

    def part(k: int) -> FloatArray:
        sl = [slice(b, f.shape[0] - b), slice(b, f.shape[1] - b)]
        sl[axis] = slice(b + k, b + k + n)
        return f[tuple(sl)]

    return np.asarray(((part(-2) - part(2)) + 8.0 * (part(1) - part(-1))) / 12.0, dtype=np.float64)


def _affine_of(
    ny: int, nx: int, u: FloatArray, v: FloatArray, coefficients: tuple[float, float, float, float], offset: int
) -> tuple[float, float, float, float, float, float] | None:
    """(u0, v0, a, b, c, d) when the samples u, v (pixel (0, 0) at [offset, offset]) are affine with these coefficients, else None."""
    a, b, c, d = coefficients
    u0, v0 = float(u[offset, offset]), float(v[offset, offset])
    rows, cols = u.shape
    ys = np.arange(rows, dtype=np.float64)[:, None] - offset
    xs = np.arange(cols, dtype=np.float64)[None, :] - offset
    span = max(nx, ny) + 3
    for w, w0, p, q in ((u, u0, a, b), (v, v0, c, d)):
        tol = AFFINE_TOLERANCE * (float(np.abs(w).max()) + (abs(p) + abs(q)) * span)
        # Row by row: the comparison costs no image-sized temporary.
        for r in range(rows):
            if float(np.abs(w[r] - (w0 + p * xs[0] + q * ys[r, 0])).max(initial=0.0)) > tol:
                return None
    if not all(math.isfinite(t) for t in (u0, v0, a, b, c, d)):
        return None
    return u0, v0, a, b, c, d


def _far_differences(u: FloatArray, ny: int, nx: int, offset: int) -> tuple[float, float]:
    """A candidate (d/dx, d/dy) from the first row and column of the samples: across the grid, or to the next sample."""
    o = offset
    dx = (float(u[o, o + nx - 1]) - float(u[o, o])) / (nx - 1) if nx > 1 else float(u[o, o + 1]) - float(u[o, o])
    dy = (float(u[o + ny - 1, o]) - float(u[o, o])) / (ny - 1) if ny > 1 else float(u[o + 1, o]) - float(u[o, o])
    return dx, dy


def _grid(
    func: str,
    shape: tuple[int, int],
    U: FloatArray,
    V: FloatArray,
    jac: list[FloatArray] | None,
) -> PixelGrid:
    """The grid of the samples U, V (with the border where jac is None): affine where they are."""
    from fenwok.grid import PixelGrid

    ny, nx = shape
    offset = 0 if jac is not None else _BORDER
    if jac is not None:
        coeffs = tuple(float(j[0, 0]) for j in jac)
        constant = all(
            float(np.abs(j - j[0, 0]).max()) <= AFFINE_TOLERANCE * float(np.abs(j).max()) for j in jac
        )
    else:
        (a, b), (c, d) = _far_differences(U, ny, nx, offset), _far_differences(V, ny, nx, offset)
        coeffs, constant = (a, b, c, d), True
    affine = _affine_of(ny, nx, U, V, coeffs, offset) if constant else None  # type: ignore[arg-type]
    if affine is not None:
        u0, v0, a, b, c, d = affine
        return PixelGrid(shape, (u0, v0), ((a, b), (c, d)))
    if jac is None:
        b_ = _BORDER
        inner = (slice(b_, b_ + ny), slice(b_, b_ + nx))
        jac = [_stencil(U, 1), _stencil(U, 0), _stencil(V, 1), _stencil(V, 0)]
        U, V = U[inner], V[inner]
    dudx, dudy, dvdx, dvdy = jac
    return PixelGrid(shape, jacobian=((dudx, dudy), (dvdx, dvdy)), centres=(U, V))


def from_mapping(shape: tuple[int, int], mapping: Mapping, *, jacobian: Mapping | None = None) -> PixelGrid:
    """PixelGrid.from_mapping (see there and the module's documentation)."""
    from fenwok.grid import PixelGrid

    func = "PixelGrid.from_mapping"
    ny, nx = _shape(func, shape)
    for name, f in (("mapping", mapping), ("jacobian", jacobian)):
        if f is not None and not callable(f):
            raise TypeError(f"{func}(): {name} must be callable, not {type(f).__name__}")
    _args.check_size(func, (ny + 2 * _BORDER, nx + 2 * _BORDER), 8, 14, 0)
    if ny == 0 or nx == 0:
        return PixelGrid((ny, nx))
    border = 0 if jacobian is not None else _BORDER
    y, x = np.indices((ny + 2 * border, nx + 2 * border), dtype=np.float64)
    if border:
        x -= border
        y -= border
    U, V = _call(func, "mapping", mapping, x, y, 2)
    jac = _call(func, "jacobian", jacobian, x, y, 4) if jacobian is not None else None
    return _grid(func, (ny, nx), U, V, jac)


def _astropy_wcs() -> Any:
    try:
        from astropy import wcs
    except ImportError:
        raise ImportError(
            "PixelGrid.from_wcs needs astropy: install the extra fenwok[astropy] (or Debian's python3-astropy)"
        ) from None
    return wcs


def celestial_axes(func: str, wcs: Any) -> tuple[int, int]:
    """The WCS's (longitude, latitude) axes; TypeError for anything but an astropy WCS, ValueError for one that is not a 2-D celestial WCS."""
    awcs = _astropy_wcs()
    if not isinstance(wcs, awcs.WCS):
        raise TypeError(f"{func}(): wcs must be an astropy.wcs.WCS, not {type(wcs).__name__}")
    if wcs.naxis != 2:
        raise ValueError(f"{func}(): wcs must have 2 axes, not {wcs.naxis}")
    wcs.wcs.set()
    lng, lat = int(wcs.wcs.lng), int(wcs.wcs.lat)
    if lng < 0 or lat < 0:
        raise ValueError(f"{func}(): wcs must be celestial (a longitude and a latitude axis), not {list(wcs.wcs.ctype)}")
    return lng, lat


def wcs_plane(wcs: Any, x: FloatArray, y: FloatArray, lng: int, lat: int) -> tuple[FloatArray, FloatArray]:
    """Intermediate world coordinates (degrees) of 0-based pixel positions, through the WCS's full transformation."""
    pix = np.stack([x.ravel() + 1.0, y.ravel() + 1.0], axis=1)  # WCSLIB's 1-based pixels: exact for these
    # Astropy's p2s offsets its intermediate coordinates by the origin it is
    # given; with origin 1 they are WCSLIB's own.
    focal = wcs.pix2foc(pix, 1) if wcs.has_distortion else pix
    done = wcs.wcs.p2s(focal, 1)
    if np.any(done["stat"]):
        raise ValueError("PixelGrid.from_wcs(): the WCS has no world coordinates for some pixels of the grid")
    img = done["imgcrd"]
    return img[:, lng].reshape(x.shape), img[:, lat].reshape(x.shape)


def from_wcs(wcs: Any, shape: tuple[int, int] | None = None) -> PixelGrid:
    """PixelGrid.from_wcs (see there and the module's documentation)."""
    func = "PixelGrid.from_wcs"
    lng, lat = celestial_axes(func, wcs)
    if shape is None:
        shape = wcs.array_shape
        if shape is None:
            raise ValueError(f"{func}(): shape is needed: the WCS has no array shape (NAXIS1, NAXIS2)")
    ny, nx = _shape(func, shape)
    from fenwok.grid import PixelGrid

    if ny == 0 or nx == 0:
        return PixelGrid((ny, nx))
    _args.check_size(func, (ny + 2 * _BORDER, nx + 2 * _BORDER), 8, 14, 0)
    rows, cols = ny + 2 * _BORDER, nx + 2 * _BORDER
    U = np.empty((rows, cols))
    V = np.empty((rows, cols))
    xs = np.arange(cols, dtype=np.float64) - _BORDER
    band = max(1, _WCS_BAND // cols)
    for r0 in range(0, rows, band):
        r1 = min(rows, r0 + band)
        y, x = np.meshgrid(np.arange(r0, r1, dtype=np.float64) - _BORDER, xs, indexing="ij")
        U[r0:r1], V[r0:r1] = wcs_plane(wcs, x, y, lng, lat)
    if not (np.isfinite(U).all() and np.isfinite(V).all()):
        raise ValueError(f"{func}(): the WCS gives coordinates that are not finite for some pixels of the grid")
    return _grid(func, (ny, nx), U, V, None)
