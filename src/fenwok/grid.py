"""The pixel grid of an image: the centres and Jacobians the coverage functions take."""

from __future__ import annotations

import math
from collections.abc import Callable, Sequence
from typing import Any, Literal, overload

import numpy as np
import numpy.typing as npt

from fenwok import _args, _core, _region
from fenwok import _coverage as cov
from fenwok._args import FloatArray, Real
from fenwok._region import Region
from fenwok.shapes import Disk, Ellipse, Shape, kernel_of, program
from fenwok._workers import resolve

__all__ = ["PixelGrid"]

# Rows of the polygon sample mask made per raw call in PixelGrid.polygon, so
# that the mask stays near 16 MiB however large the image.
_MASK_BYTES = 1 << 24


def _frozen(a: npt.NDArray[np.float64]) -> FloatArray:
    a.flags.writeable = False
    return a


def _lazy(name: str, doc: str) -> Any:
    """A read-only attribute of PixelGrid: its array `name`, made when first read (PixelGrid._array)."""

    def get(grid: PixelGrid) -> FloatArray:
        return grid._array(name)

    return property(get, doc=doc)


class PixelGrid:
    """An image of shape (ny, nx) whose pixels are parallelograms in the world frame.

    Pixel (i, j), in row i and column j, has its pixel-frame centre at
    x = j, y = i. By default the image is mapped to the world frame by one
    affine map: the world centre of pixel (i, j) is

        u = u0 + dudx*x + dudy*y,   v = v0 + dvdx*x + dvdy*y

    (evaluated in this order), with `origin` = (u0, v0) the world centre of
    pixel (0, 0) and `jacobian` = ((dudx, dudy), (dvdx, dvdy)).

    For a mapping that is not affine, pass per-pixel Jacobians (each entry an
    array that broadcasts to `shape`) together with the world centres as
    `centres=(u, v)`.

    The attributes x, y, u, v, dudx, dudy, dvdx, dvdy are read-only,
    C-contiguous float64 arrays of `shape`, ready to be handed to the
    coverage functions without a copy. An affine grid holds its six numbers
    alone and makes each array when it is first read (then keeps it); its
    methods read none of them: the core generates the pixel centres block by
    block, with the same bits. (A grid with per-pixel Jacobians holds its
    centres and Jacobians; x and y it makes when read.)
    """

    __slots__ = ("shape", "_affine", "_arrays")

    shape: tuple[int, int]

    def __init__(
        self,
        shape: tuple[int, int],
        origin: tuple[Real, Real] = (0.0, 0.0),
        jacobian: Sequence[Sequence[npt.ArrayLike]] | npt.NDArray[Any] = ((1.0, 0.0), (0.0, 1.0)),
        *,
        centres: tuple[npt.ArrayLike, npt.ArrayLike] | None = None,
    ) -> None:
        func = "PixelGrid"
        if len(shape) != 2:
            raise ValueError(f"{func}(): shape must be (ny, nx), not {shape!r}")
        ny, nx = (_args.index(func, k, s) for k, s in zip(("ny", "nx"), shape))
        self.shape = (ny, nx)
        if len(jacobian) != 2 or any(len(row) != 2 for row in jacobian):
            raise ValueError(f"{func}(): jacobian must be ((dudx, dudy), (dvdx, dvdy))")
        names = ("dudx", "dudy", "dvdx", "dvdy")
        entries = [_args.real_array(func, k, e) for k, e in zip(names, (*jacobian[0], *jacobian[1]))]
        for k, e in zip(names, entries):
            _args.broadcasts_to(func, k, e, self.shape)
        self._arrays: dict[str, FloatArray] = {}
        if centres is None:
            if any(e.ndim for e in entries):
                raise ValueError(f"{func}(): per-pixel Jacobians need the world centres: pass centres=(u, v)")
            # Nothing image-sized is made here; a method's result needs one array.
            _args.check_size(func, self.shape, 8, 1, 0)
            u0, v0 = (_args.real(func, k, o) for k, o in zip(("u0", "v0"), origin))
            a, b, c, d = (float(e) for e in entries)
            self._affine: tuple[float, float, float, float, float, float] | None = (u0, v0, a, b, c, d)
        else:
            # The centres and the Jacobian now, x and y when read.
            _args.check_size(func, self.shape, 8, 8, 0)
            self._affine = None
            given = [_args.real_array(func, k, w) for k, w in zip(("u", "v"), centres)]
            for k, w in zip(("centre u", "centre v"), given):
                _args.broadcasts_to(func, k, w, self.shape)
            for k, e in zip(("dudx", "dudy", "dvdx", "dvdy", "u", "v"), (*entries, *given)):
                self._arrays[k] = _frozen(np.ascontiguousarray(np.broadcast_to(e, self.shape), dtype=np.float64))

    def _array(self, name: str) -> FloatArray:
        """The array `name`, made at its first reading (an affine grid's, and x and y) and kept."""
        a = self._arrays.get(name)
        if a is None:
            if name in ("x", "y"):
                jy, jx = np.indices(self.shape, dtype=np.float64)
                self._arrays.setdefault("x", _frozen(jx))
                self._arrays.setdefault("y", _frozen(jy))
            else:
                assert self._affine is not None
                u0, v0, ja, jb, jc, jd = self._affine
                if name == "u":
                    a = u0 + ja * self.x + jb * self.y
                elif name == "v":
                    a = v0 + jc * self.x + jd * self.y
                else:
                    a = np.full(self.shape, self._affine[2 + ("dudx", "dudy", "dvdx", "dvdy").index(name)])
                self._arrays.setdefault(name, _frozen(a))
            a = self._arrays[name]
        return a

    x: FloatArray = _lazy("x", "The pixel-frame centres' x: the column index j.")
    y: FloatArray = _lazy("y", "The pixel-frame centres' y: the row index i.")
    u: FloatArray = _lazy("u", "The world centres' u.")
    v: FloatArray = _lazy("v", "The world centres' v.")
    dudx: FloatArray = _lazy("dudx", "The Jacobian's entry dU/dx of every pixel.")
    dudy: FloatArray = _lazy("dudy", "The Jacobian's entry dU/dy of every pixel.")
    dvdx: FloatArray = _lazy("dvdx", "The Jacobian's entry dV/dx of every pixel.")
    dvdy: FloatArray = _lazy("dvdy", "The Jacobian's entry dV/dy of every pixel.")

    def __repr__(self) -> str:
        kind = "affine" if self._affine else "per-pixel"
        return f"PixelGrid(shape={self.shape}, {kind})"

    @property
    def det(self) -> FloatArray:
        """dudx*dvdy - dudy*dvdx for every pixel: its world area, negative for a mirrored pixel."""
        if self._affine is not None:
            a, b, c, d = self._affine[2:]
            return np.full(self.shape, a * d - b * c)
        return self.dudx * self.dvdy - self.dudy * self.dvdx

    def _jac(self) -> tuple[FloatArray, FloatArray, FloatArray, FloatArray] | tuple[float, float, float, float]:
        # One Jacobian for the whole grid goes to the core as four numbers,
        # which it reads once, not as four image-sized arrays.
        if self._affine is not None:
            return self._affine[2:]
        return self.dudx, self.dudy, self.dvdx, self.dvdy

    def _centres(self, *names: str) -> list[object]:
        # The centres in the core's form: an affine grid's generated by the
        # core (x and y of every grid's too), given ones as arrays.
        ny, nx = self.shape
        g = self._affine or (0.0, 0.0, 0.0, 0.0, 0.0, 0.0)
        axes = {n: _args.GridAxis((k, ny, nx, *g)) for k, n in enumerate(("x", "y", "u", "v"))}
        return [axes[n] if n in "xy" or self._affine is not None else self._arrays[n] for n in names]

    def half_plane(
        self, u0: Real, v0: Real, nu: Real, nv: Real, *, out: FloatArray | None = None, workers: int | None = None
    ) -> FloatArray:
        """Fraction of each pixel where nu*(U - u0) - nv*(V - v0) > 0 (see `fenwok.pixel_frac`)."""
        return cov.pixel_frac(u0, v0, nu, nv, *self._centres("u", "v", "x", "y"), *self._jac(), out=out, workers=workers)  # type: ignore[arg-type]

    def circle(
        self, uc: Real, vc: Real, radius: Real, *, out: FloatArray | None = None, workers: int | None = None
    ) -> FloatArray:
        """Approximate fraction of each pixel inside a disk: near the rim, under its tangent line; `disk` is exact.

        Never below the true fraction, and above it by up to 0.118/R of a
        square pixel for a radius of R >= 1 pixel sides (see
        `fenwok.enclosed_circle`). `PixelGrid.disk` gives the exact fraction.
        """
        x, y, u, v = self._centres("x", "y", "u", "v")
        return cov.enclosed_circle(x, y, u, v, uc, vc, radius, *self._jac(), out=out, workers=workers)  # type: ignore[arg-type]

    def disk(
        self, uc: Real, vc: Real, radius: Real, *, out: FloatArray | None = None, workers: int | None = None
    ) -> FloatArray:
        """The exact fraction of each pixel inside a disk (see `fenwok.disk_frac`)."""
        u, v = self._centres("u", "v")
        return cov.disk_frac(u, v, uc, vc, radius, *self._jac(), out=out, workers=workers)  # type: ignore[arg-type]

    def ellipse(
        self,
        uc: Real,
        vc: Real,
        a: Real,
        b: Real,
        angle: Real,
        *,
        out: FloatArray | None = None,
        workers: int | None = None,
    ) -> FloatArray:
        """The exact fraction of each pixel inside an ellipse (see `fenwok.ellipse_frac`)."""
        u, v = self._centres("u", "v")
        return cov.ellipse_frac(u, v, uc, vc, a, b, angle, *self._jac(), out=out, workers=workers)  # type: ignore[arg-type]

    def strut(
        self,
        diameter: Real,
        u1: Real,
        v1: Real,
        nu1: Real,
        nv1: Real,
        u2: Real,
        v2: Real,
        nu2: Real,
        nv2: Real,
        *,
        out: FloatArray | None = None,
        workers: int | None = None,
    ) -> FloatArray:
        """Fraction of each pixel between two edges, for pixels whose centre lies in a disk (see `fenwok.enclosed_strut`).

        Exact for the band between parallel edges; the disk is not clipped: a
        pixel that its rim crosses gets all of its band or none of it.
        """
        edges = (diameter, u1, v1, nu1, nv1, u2, v2, nu2, nv2)
        x, y, u, v = self._centres("x", "y", "u", "v")
        return cov.enclosed_strut(x, y, u, v, *edges, *self._jac(), out=out, workers=workers)  # type: ignore[arg-type]

    def region(self, region: Region, *, out: FloatArray | None = None, workers: int | None = None) -> FloatArray:
        """The exact fraction of each pixel inside a polygon region (see `fenwok.polygon_frac`).

        On an affine grid the rings are carried into the pixel frame once,
        clipped to the grid and rasterised row by row, exactly; with per-pixel
        Jacobians every pixel is computed in its own frame.
        """
        func = "PixelGrid.region"
        if self._affine is None:
            return cov.polygon_frac(self.u, self.v, region, *self._jac(), out=out, workers=workers)
        rx, ry, rs = _region.rings(func, "region", region)
        if out is not None:
            _args.check_out(func, out, (_args.F64,), self.shape)
        ny, nx = self.shape
        result = _core.polygon_frac_grid(rx, ry, rs, *self._affine, ny, nx, out, resolve(workers))
        if type(result) is int:  # the arguments were checked above
            raise AssertionError(f"{func}(): the core refused the checked argument {result}")
        return result  # type: ignore[no-any-return]

    def coverage(self, shape: Shape, *, out: FloatArray | None = None, workers: int | None = None) -> FloatArray:
        """The exact fraction of each pixel inside a composed shape (see `fenwok.coverage`).

        On an affine grid the shape's boundaries (segments and arcs) are
        carried into the pixel frame once and swept row by row, exactly; with
        per-pixel Jacobians every pixel is computed in its own frame. A shape
        of one disk, ellipse or polygon gives the bits of `disk`, `ellipse`
        and `region`.
        """
        func = "PixelGrid.coverage"
        if not isinstance(shape, Shape):
            raise TypeError(f"{func}(): shape must be a fenwok shape, not {type(shape).__name__}")
        if self._affine is None:
            return cov.coverage(shape, self.u, self.v, *self._jac(), out=out, workers=workers)
        one = kernel_of(shape)
        if isinstance(one, Disk):
            return self.disk(one.uc, one.vc, one.radius, out=out, workers=workers)
        if isinstance(one, Ellipse):
            return self.ellipse(one.uc, one.vc, one.a, one.b, one.angle, out=out, workers=workers)
        if one is not None:
            return self.region(one.rings, out=out, workers=workers)
        if out is not None:
            _args.check_out(func, out, (_args.F64,), self.shape)
        ny, nx = self.shape
        result = _core.shape_frac_grid(program(shape), *self._affine, ny, nx, out, resolve(workers))
        if type(result) is int:  # the arguments were checked above
            raise AssertionError(f"{func}(): the core refused the checked argument {result}")
        return result  # type: ignore[no-any-return]

    def segment_coverage(self, segments: Sequence[Shape], *, within: Shape | None = None, workers: int | None = None) -> Any:
        """For every segment, the exact fraction of each pixel inside ``segments[k] & within``, as a sparse matrix.

        A `scipy.sparse.csr_array` of shape (len(segments), ny * nx), pixels
        in row-major order; row k stores the pixels it does not leave at 0,
        each with the bits of ``coverage(segments[k] & within)`` there (see
        `fenwok.segment_coverage`). On an affine grid only a window of the
        grid around each segment is computed, with the whole grid's bits.
        """
        from fenwok import segments as seg

        return seg.segment_coverage_grid(self, segments, within, workers)

    def segment_phase(
        self, S: Any, centres: npt.ArrayLike, radius: npt.ArrayLike, coefficients: npt.ArrayLike, *, basis: str = "zernike"
    ) -> FloatArray:
        """The pupil's phase from per-segment Zernike terms, weighted by each segment's coverage.

        `S` is `segment_coverage`'s matrix, `centres` the segments' centres
        (K, 2), `radius` the normalisation radius (one number, or one per
        segment: a hexagon's circumradius), `coefficients` a (K, J) array:
        segment k contributes S[k, p] * sum_j c[k, j] Z_(j+1)(x, y) to pixel
        p, with (x, y) the pixel's centre in the segment's own frame, its
        offset from the segment's centre divided by its radius, and Z_j
        Noll's Zernike polynomials (`fenwok.segments.zernike`): J = 3 gives
        piston, tip and tilt.
        """
        from fenwok import segments as seg

        return seg.segment_phase(self, S, centres, radius, coefficients, basis=basis)

    @overload
    def coverage_grad(
        self, shape: Shape, params: Sequence[str], *, about: tuple[float, float] = ..., sparse: Literal[False] = ...,
        workers: int | None = ...,
    ) -> tuple[FloatArray, FloatArray]: ...
    @overload
    def coverage_grad(
        self, shape: Shape, params: Sequence[str], *, about: tuple[float, float] = ..., sparse: bool, workers: int | None = ...
    ) -> tuple[FloatArray, Any]: ...
    def coverage_grad(
        self,
        shape: Shape,
        params: Sequence[str],
        *,
        about: tuple[float, float] = (0.0, 0.0),
        sparse: bool = False,
        workers: int | None = None,
    ) -> tuple[FloatArray, Any]:
        """The coverage of a shape and its exact derivatives by the named parameters (see `fenwok.coverage_grad`).

        Returns (frac, grads): frac is `coverage(shape)`, bit for bit; grads
        has a row per scalar parameter, in the order of `params`, as an
        array of shape (rows, ny, nx) or (`sparse`) a `scipy.sparse.csr_array`
        of shape (rows, ny * nx) holding only the pixels a boundary crosses.
        On an affine grid the boundary's pieces are walked through the cells
        of the pixel frame; with per-pixel Jacobians each pixel near a
        boundary cuts the pieces in its own frame.
        """
        from fenwok import _grad

        return _grad.grid_coverage_grad(self, shape, params, about, sparse, workers)
    @classmethod
    def from_mapping(
        cls,
        shape: tuple[int, int],
        mapping: Callable[[FloatArray, FloatArray], Any],
        *,
        jacobian: Callable[[FloatArray, FloatArray], Any] | None = None,
    ) -> PixelGrid:
        """The grid of a mapping of the pixel frame to the world frame: each pixel's centre and Jacobian.

        ``mapping(x, y)`` takes arrays of pixel-frame centres (x = column,
        y = row) and returns the world arrays (u, v) of the same shape;
        ``jacobian(x, y)``, when given, the four derivative arrays (dudx,
        dudy, dvdx, dvdy). The mapping is called once, on the centres and a
        border of two pixels (for the derivatives when `jacobian` is not
        given: five-point central differences at a step of one pixel, exact
        for polynomials up to degree 4, relative error
        M5 / (30 |J|) + (3/2 eps_f + 6 * 2^-53) F / |J|). A mapping whose
        samples agree with one affine map within 2^-44 of the coordinate
        scale gives the affine grid, bit for bit
        ``PixelGrid(shape, origin, jacobian)`` where the coefficients are
        exact in binary. `fenwok.mapping` derives the errors and the
        parallelogram model's own (second derivatives: dA =
        (u_xx v_xy - u_xy v_xx + u_xy v_yy - u_yy v_xy) / 12 of a pixel's
        area). Wrong shapes or non-finite values from either are a
        ValueError naming it.
        """
        from fenwok import mapping as mp

        return mp.from_mapping(shape, mapping, jacobian=jacobian)

    @classmethod
    def from_wcs(cls, wcs: Any, shape: tuple[int, int] | None = None) -> PixelGrid:
        """The grid of an astropy WCS in its intermediate world coordinates (degrees): the projection plane at CRVAL.

        u toward increasing longitude (east), v toward increasing latitude
        (north) at the reference point. Every pixel's centre and Jacobian
        come from the WCS's full transformation (that of ``all_pix2world``,
        distortions included) as in `from_mapping`; a WCS without distortion
        gives the affine grid. `shape` defaults to the WCS's array shape.
        Shapes for this grid: `fenwok.from_region(region, wcs)`.
        """
        from fenwok import mapping as mp

        return mp.from_wcs(wcs, shape)

    @overload
    def photometry(self, image: npt.ArrayLike, shapes: Shape, *, workers: int | None = None) -> float: ...
    @overload
    def photometry(self, image: npt.ArrayLike, shapes: Sequence[Shape], *, workers: int | None = None) -> FloatArray: ...
    def photometry(
        self, image: npt.ArrayLike, shapes: Shape | Sequence[Shape], *, workers: int | None = None
    ) -> FloatArray | float:
        """For each shape, the sum of image times the exact fraction of each pixel inside it (see `fenwok.photometry`).

        `image` has the grid's shape; `shapes` is one shape (the result a
        float) or a sequence (a float64 array, one sum each). Only the
        pixels a shape touches are read and no coverage image is made:
        disks and ellipses on an affine grid take a compiled kernel with the
        bits of `disk` and `ellipse`, other shapes the window of the grid
        around their bounds.
        """
        from fenwok import photometry as ph

        return ph.photometry(self, image, shapes, workers)

    def polygon(
        self, poly_u: npt.ArrayLike, poly_v: npt.ArrayLike, *, samples: int = 8, workers: int | None = None
    ) -> FloatArray:
        """Approximate fraction of each pixel inside a polygon, sampled; `region` is exact.

        The result is the share of each pixel's samples x samples sample
        points inside the polygon, a multiple of 1/samples**2.
        `PixelGrid.region` gives the exact fraction, takes holes and several
        rings, and also works with per-pixel Jacobians.

        The polygon is given by its world vertices. An affine map carries a
        polygon onto a polygon, so the vertices are mapped into the pixel
        frame, where the sample points of all pixels form one rectilinear grid
        and `fenwok.poly_grid_contains` finds those inside; each pixel gets the
        mean over its samples. The error of a pixel is at most the area of its
        sample cells that the outline crosses. Only for affine grids.
        """
        func = "PixelGrid.polygon"
        if self._affine is None:
            raise ValueError(f"{func}(): needs an affine grid, not one with per-pixel Jacobians")
        s = _args.index(func, "samples", samples)
        if s == 0:
            raise ValueError(f"{func}(): samples must be positive")
        pu, pv = (_args.vector(func, k, p).astype(np.float64) for k, p in (("poly_u", poly_u), ("poly_v", poly_v)))
        _args.same_length(func, "poly_u and poly_v", pu, pv)
        u0, v0, a, b, c, d = self._affine
        det = a * d - b * c
        if det == 0.0 or not math.isfinite(det):
            raise ValueError(f"{func}(): the grid's Jacobian is singular")
        du, dv = pu - u0, pv - v0
        px = (d * du - b * dv) / det
        py = (a * dv - c * du) / det

        ny, nx = self.shape
        # Sample k of a pixel sits at offset (k + 0.5)/s - 0.5 from its centre.
        offsets = (np.arange(s, dtype=np.float64) + 0.5) / s - 0.5
        gx = (np.arange(nx, dtype=np.float64)[:, None] + offsets).ravel()
        result = np.empty(self.shape, dtype=np.float64)
        rows = max(1, _MASK_BYTES // max(1, nx * s * s))
        for i0 in range(0, ny, rows):
            i1 = min(ny, i0 + rows)
            gy = (np.arange(i0, i1, dtype=np.float64)[:, None] + offsets).ravel()
            mask = cov.poly_grid_contains(px, py, gx, gy, workers=workers)
            counts = mask.reshape(i1 - i0, s, nx, s).sum(axis=(1, 3), dtype=np.int64)
            result[i0:i1] = counts / (s * s)
        return result
