"""Aperture photometry: for each shape, the sum of an image times the exact fraction of each pixel inside it.

`PixelGrid.photometry(image, shapes)` (here `photometry`) sums, for every
shape, image[i, j] times the fraction of pixel (i, j) inside the shape over
the pixels the shape touches, without an image of fractions. Pixels of
fraction 0 are not read, so NaN or inf outside an aperture stays out of
its sum. Three paths, by grid and shape:

* a disk or an ellipse on an affine grid: the compiled kernel
  (src/kernels/disk_sums): each aperture's window of the grid, the fractions
  of `disk_frac` (`ellipse_frac`) there bit for bit, summed in row-major
  order;
* any other shape on an affine grid: the window of the grid around its
  bounds (`fenwok.segments.grid_windows`, the windows of
  `PixelGrid.segment_coverage`), where the core computes the whole grid's
  bits of `PixelGrid.coverage`;
* a grid with per-pixel Jacobians: the pixels whose boxes meet the shape's
  bounds (`fenwok.segments.pixel_rows`), with the bits of `fenwok.coverage`.

Each sum adds its n products in order (the kernel) or pairwise (NumPy): it
is within n 2^-53 sum |image f| of the exact sum of the products.
"""

from __future__ import annotations

from collections.abc import Sequence
from typing import TYPE_CHECKING

import numpy as np
import numpy.typing as npt

from fenwok import _args, _core
from fenwok._args import FloatArray
from fenwok._workers import resolve
from fenwok.shapes import Disk, Ellipse, Shape, program

if TYPE_CHECKING:
    from fenwok.grid import PixelGrid

__all__ = ["photometry"]


def _row_sums(flat: FloatArray, indptr: npt.NDArray[np.int64], indices: npt.NDArray[np.int64], data: FloatArray) -> FloatArray:
    """The sums over the CSR rows of flat[indices] * data."""
    products = flat[indices] * data
    return np.array([products[indptr[k] : indptr[k + 1]].sum() for k in range(len(indptr) - 1)], dtype=np.float64)


def photometry(
    grid: PixelGrid, image: npt.ArrayLike, shapes: Shape | Sequence[Shape], workers: int | None = None
) -> FloatArray | float:
    """PixelGrid.photometry (see there and the module's documentation)."""
    from fenwok import segments

    func = "PixelGrid.photometry"
    one = isinstance(shapes, Shape)
    if one:
        shapes = [shapes]  # type: ignore[list-item]
    elif not isinstance(shapes, Sequence):
        raise TypeError(f"{func}(): shapes must be a fenwok shape or a sequence of them, not {type(shapes).__name__}")
    todo: list[Shape] = list(shapes)
    # One pass: every shape checked, and the disks and ellipses (for an
    # affine grid) as the kernel's rows {kind, uc, vc, a, b, angle}, one
    # flat list (10,000 apertures cost a millisecond here).
    own: list[int] = []
    rest: list[int] = []
    rows: list[float] = []
    for k, s in enumerate(todo):
        if type(s) is Disk:
            own.append(k)
            rows += (0.0, s.uc, s.vc, s.radius, 0.0, 0.0)
        elif type(s) is Ellipse:
            own.append(k)
            rows += (1.0, s.uc, s.vc, s.a, s.b, s.angle)
        elif isinstance(s, Shape):
            rest.append(k)
        else:
            raise TypeError(f"{func}(): shapes[{k}] must be a fenwok shape, not {type(s).__name__}")
    img = _args.real_array(func, "image", image)
    if img.shape != grid.shape:
        raise ValueError(f"{func}(): image must have the grid's shape {grid.shape}, not {img.shape}")
    img = np.ascontiguousarray(img, dtype=np.float64)
    n = resolve(workers)
    sums = np.zeros(len(todo))
    ny, nx = grid.shape
    affine = grid._affine
    if affine is None:
        indptr, indices, data = segments.pixel_rows(todo, grid.u.reshape(-1), grid.v.reshape(-1), grid.dudx.reshape(-1),
                                                    grid.dudy.reshape(-1), grid.dvdx.reshape(-1), grid.dvdy.reshape(-1), n)
        sums[:] = _row_sums(img.reshape(-1), indptr, indices, data)
    else:
        if own:
            got = _core.disk_sums(np.array(rows, dtype=np.float64).reshape(-1, 6), img, *affine, n)
            if type(got) is int:  # the arguments were checked above
                raise AssertionError(f"{func}(): the core refused the checked argument {got}")
            sums[own] = got
        if rest:
            boxes = np.array([todo[k].bounds for k in rest], dtype=np.float64).reshape(-1, 4)
            windows = segments.grid_windows(affine, grid.shape, boxes)
            result = _core.segment_coverage_grid([program(todo[k]) for k in rest], None, False, windows, *affine, ny, nx, n)
            if type(result) is int:  # the arguments were built above
                raise AssertionError(f"{func}(): the core refused the checked argument {result}")
            sums[rest] = _row_sums(img.reshape(-1), *result)
    return float(sums[0]) if one else sums
