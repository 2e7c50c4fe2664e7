"""The coverage functions over NumPy arrays, with their checks.

The compiled core `fenwok._core` takes arrays only in one form and trusts
them. Everything a call could get wrong is settled here first, before any
memory is allocated or written:

* Inputs may be arrays or anything `numpy.asarray` turns into one. Their
  dtype must be bool, integer or floating point; they are converted to float64
  with NumPy's "same_kind" casting (integers beyond 2**53 and long doubles
  round to the nearest double). Complex, object, string and other dtypes are
  refused with `TypeError`.
* Per-pixel inputs broadcast against each other; the result has the broadcast
  shape. A broadcast input (a scalar, a row, a column) is never copied to the
  result's size: the core reads a scalar once and gathers a row or column
  block by block into a small buffer.
* `out`, when given, must be a writeable, C-contiguous float64 ndarray of the
  result's shape (bool or uint8 for the polygon mask). It may be one of the
  inputs when it is the very same array: element i of every input is read
  before out[i] is written. Any other overlap with an input is computed into a
  temporary and copied into `out` afterwards.
* A call whose arrays would need more memory than the machine has is refused
  with `ValueError` instead of being left to the allocator (a broadcast view
  of 2**40 elements costs nothing until a result of that size is made).
* `workers` (see `fenwok.set_workers`) is the number of threads; results are
  the same, bit for bit, for every count.

Errors are `TypeError` for a wrong kind of value and `ValueError` for a wrong
shape, layout, size or value; each names the argument. Empty inputs are no
error and give an empty result.

Each function first hands its arguments to the core as they are: C-contiguous
float64 arrays of one shape and Python floats pass, and the call costs a few
microseconds. For anything else the core returns None, and the arguments are
checked and brought into that form here.

A long call can be interrupted (Ctrl-C raises KeyboardInterrupt within a few
tens of milliseconds); `out` is then partly written.
"""

from __future__ import annotations

import math
import os
from collections.abc import Callable, Sequence
from typing import Any, TypeAlias, TypeVar, overload

import numpy as np
import numpy.typing as npt

from fenwok import _core
from fenwok._workers import resolve

__all__ = [
    "FloatArray",
    "MaskArray",
    "Real",
    "disk_frac",
    "ellipse_frac",
    "enclosed_circle",
    "enclosed_strut",
    "pixel_frac",
    "poly_grid_contains",
]

FloatArray: TypeAlias = npt.NDArray[np.float64]
MaskArray: TypeAlias = npt.NDArray[np.bool_] | npt.NDArray[np.uint8]
# A per-call scalar: a Python or NumPy real number (mypy lets int pass as float).
Real: TypeAlias = float | np.floating[Any] | np.integer[Any] | np.bool_

_MaskT = TypeVar("_MaskT", npt.NDArray[np.bool_], npt.NDArray[np.uint8])

_F64 = np.dtype(np.float64)
_MASK_DTYPES = (np.dtype(np.bool_), np.dtype(np.uint8))


def _physical_memory() -> int | None:
    try:
        return os.sysconf("SC_PAGE_SIZE") * os.sysconf("SC_PHYS_PAGES")
    except (AttributeError, ValueError, OSError):
        return None


_MEMORY = _physical_memory()


def _as_real_array(func: str, name: str, value: object) -> npt.NDArray[Any]:
    if isinstance(value, np.ndarray):
        a: npt.NDArray[Any] = value
    else:
        try:
            a = np.asarray(value)
        except (TypeError, ValueError) as e:
            raise ValueError(f"{func}(): {name} must be an array of real numbers ({e})") from None
    if a.dtype.kind not in "biuf":
        raise TypeError(
            f"{func}(): {name} must hold real numbers (bool, integer or floating point), not {a.dtype}"
        )
    return a


def _as_real(func: str, name: str, value: object) -> float:
    """A per-call scalar as a Python float, after checking that it is one real number."""
    if isinstance(value, (int, float)):  # bool included
        try:
            return float(value)
        except OverflowError:
            raise ValueError(f"{func}(): {name} = {value} is too large for a double") from None
    a = _as_real_array(func, name, value)
    if a.ndim != 0:
        raise ValueError(f"{func}(): {name} must be a single real number, not an array of shape {a.shape}")
    return float(a)


def _broadcast(func: str, arrays: Sequence[tuple[str, npt.NDArray[Any]]]) -> tuple[int, ...]:
    try:
        shape: tuple[int, ...] = np.broadcast_shapes(*(a.shape for _, a in arrays))
        return shape
    except ValueError:
        pass
    # Name a pair that does not broadcast; per dimension, sizes clash only pairwise.
    for k, (name, a) in enumerate(arrays):
        for other, b in arrays[:k]:
            try:
                np.broadcast_shapes(b.shape, a.shape)
            except ValueError:
                raise ValueError(
                    f"{func}(): {name} of shape {a.shape} does not broadcast with {other} of shape {b.shape}"
                ) from None
    raise AssertionError("unreachable")


def _check_out(func: str, out: object, dtypes: tuple[np.dtype[Any], ...], shape: tuple[int, ...]) -> npt.NDArray[Any]:
    if not isinstance(out, np.ndarray):
        wanted = " or ".join(str(d) for d in dtypes)
        raise TypeError(f"{func}(): out must be a NumPy array of {wanted}, not {type(out).__name__}")
    if out.dtype not in dtypes:
        wanted = " or ".join(str(d) for d in dtypes)
        raise TypeError(f"{func}(): out must have dtype {wanted} in native byte order, not {out.dtype}")
    if out.shape != shape:
        raise ValueError(f"{func}(): out must have the result's shape {shape}, not {out.shape}")
    if not (out.flags.c_contiguous and out.flags.aligned):
        raise ValueError(f"{func}(): out must be C-contiguous and aligned")
    if not out.flags.writeable:
        raise ValueError(f"{func}(): out must be writeable")
    return out


def _check_size(func: str, shape: tuple[int, ...], itemsize: int, copies: int, inputs: int) -> None:
    """Refuse a call whose arrays cannot be allocated, before allocating any of them.

    `copies` counts the result-sized arrays the call would allocate; `inputs`
    the bytes of other arrays it allocates besides.
    """
    n = math.prod(shape)
    need = n * itemsize * copies + inputs
    if n * itemsize > np.iinfo(np.intp).max or (_MEMORY is not None and need > _MEMORY):
        raise ValueError(
            f"{func}(): the arguments broadcast to shape {shape} ({n} elements); this call would "
            f"allocate {need} bytes, more than the {_MEMORY} bytes of memory of this machine"
        )


def _float64(a: npt.NDArray[Any]) -> npt.NDArray[np.float64] | float:
    """An input in the core's form: a float for a single value, else an aligned float64 array in native order."""
    if a.size == 1:
        return float(a.reshape(()))
    if a.dtype == _F64 and a.flags.aligned:
        return a
    # Converted at its own size, which is not the result's for a broadcast input.
    return a.astype(np.float64)


CoreCall: TypeAlias = Callable[..., Any]


class _Elementwise:
    """One element-wise function: the names of its arguments, which of them are per-call scalars, and their checks.

    `arrays` and `scalars` name the positions of the core's argument list;
    `finite` and `nonnegative` are scalars that must be finite (and >= 0).
    """

    __slots__ = ("core", "finite", "kinds", "name", "names", "nonnegative")

    def __init__(
        self,
        name: str,
        core: CoreCall,
        names: Sequence[str],
        scalars: Sequence[str] = (),
        finite: Sequence[str] = (),
        nonnegative: Sequence[str] = (),
    ) -> None:
        self.name = name
        self.core = core
        self.names = tuple(names)
        self.kinds = tuple(n in scalars for n in names)
        self.finite = frozenset(finite) | frozenset(nonnegative)
        self.nonnegative = frozenset(nonnegative)

    def __call__(self, args: tuple[object, ...], out: FloatArray | None, workers: int | None) -> FloatArray:
        w = resolve(workers)
        result = self.core(*args, out, w, False)
        if result is None:
            result = self.core(*self.prepare(args, out), out, w, True)
            if result is None:  # the arguments were brought into the core's form above
                raise AssertionError(f"{self.name}(): the core refused the checked arguments")
        return result  # type: ignore[no-any-return]

    def prepare(self, args: tuple[object, ...], out: object) -> list[object]:
        """The arguments checked and in the core's form; TypeError or ValueError naming the first bad one."""
        func = self.name
        values: list[object] = []
        arrays: list[tuple[str, npt.NDArray[Any]]] = []
        for name, scalar, value in zip(self.names, self.kinds, args):
            if scalar:
                s = _as_real(func, name, value)
                if name in self.finite and not math.isfinite(s):
                    raise ValueError(f"{func}(): {name} must be finite, not {s}")
                if name in self.nonnegative and s < 0:
                    raise ValueError(f"{func}(): {name} must not be negative, not {s}")
                values.append(s)
            else:
                a = _as_real_array(func, name, value)
                arrays.append((name, a))
                values.append(a)
        shape = _broadcast(func, arrays)
        if out is not None:
            _check_out(func, out, (_F64,), shape)
        # The result, or a temporary where out overlaps an input.
        _check_size(func, shape, 8, 1, 0)
        prepared = [value if scalar else _float64(value) for scalar, value in zip(self.kinds, values)]  # type: ignore[arg-type]
        for k, v in enumerate(prepared):
            if isinstance(v, np.ndarray) and v.shape != shape:
                prepared[k] = np.broadcast_to(v, shape)
        # With every input a single value the core has no array to take the shape from.
        if shape != () and not any(isinstance(v, np.ndarray) for v in prepared):
            k = self.kinds.index(False)
            prepared[k] = np.broadcast_to(np.float64(prepared[k]), shape)  # type: ignore[arg-type]
        return prepared


_PIXEL = ("u", "v", "x", "y", "dudx", "dudy", "dvdx", "dvdy")
_CENTRES = ("x", "y", "u", "v")
_JACOBIAN = ("dudx", "dudy", "dvdx", "dvdy")
_STRUT = ("diameter", "u1", "v1", "nu1", "nv1", "u2", "v2", "nu2", "nv2")

_pixel_frac = _Elementwise("pixel_frac", _core.pixel_frac, ("u0", "v0", "nu", "nv", *_PIXEL))
_enclosed_circle = _Elementwise(
    "enclosed_circle", _core.enclosed_circle, (*_CENTRES, "uc", "vc", "radius", *_JACOBIAN), scalars=("uc", "vc", "radius")
)
_enclosed_strut = _Elementwise("enclosed_strut", _core.enclosed_strut, (*_CENTRES, *_STRUT, *_JACOBIAN), scalars=_STRUT)
_disk_frac = _Elementwise(
    "disk_frac",
    _core.disk_frac,
    ("u", "v", "uc", "vc", "radius", *_JACOBIAN),
    scalars=("uc", "vc", "radius"),
    finite=("uc", "vc"),
    nonnegative=("radius",),
)
_ellipse_frac = _Elementwise(
    "ellipse_frac",
    _core.ellipse_frac,
    ("u", "v", "uc", "vc", "a", "b", "angle", *_JACOBIAN),
    scalars=("uc", "vc", "a", "b", "angle"),
    finite=("uc", "vc", "angle"),
    nonnegative=("a", "b"),
)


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
    """Fraction of each pixel inside the disk of centre (uc, vc) and the given radius, near the rim under its tangent.

    Pixels well inside get 1 and pixels well outside 0; a pixel near the rim
    gets the exact fraction on the disk's side of the rim's tangent line at the
    rim point nearest its centre (`disk_frac` gives the exact overlap).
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
    """Fraction of each pixel between two edges, limited to a disk.

    The result is the fraction on the covered side of edge 1 (through (u1, v1),
    pair (nu1, nv1)) minus that of edge 2, for pixels whose centre lies inside
    the disk of the given diameter about the midpoint of the two edge points,
    and 0 for the others. With parallel edges of the same pair and edge 2 on
    the covered side of edge 1 this is the band between them.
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


def _vector(func: str, name: str, value: object) -> npt.NDArray[Any]:
    a = _as_real_array(func, name, value)
    if a.ndim != 1:
        raise ValueError(f"{func}(): {name} must be one-dimensional, not of shape {a.shape}")
    return a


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
    if result is not None:
        return result  # type: ignore[no-any-return]
    px, py, gx, gy = (
        _vector(func, k, a) for k, a in (("poly_x", poly_x), ("poly_y", poly_y), ("grid_x", grid_x), ("grid_y", grid_y))
    )
    if px.shape != py.shape:
        raise ValueError(f"{func}(): poly_x and poly_y must have the same length, not {px.size} and {py.size}")
    shape = (gy.size, gx.size)
    if out is not None:
        _check_out(func, out, _MASK_DTYPES, shape)
    _check_size(func, shape, 1, 1, sum(8 * a.size for a in (px, py, gx, gy)))
    px, py, gx, gy = (np.require(a, dtype=np.float64, requirements=["C", "A"]) for a in (px, py, gx, gy))
    result = _core.poly_grid_contains(px, py, gx, gy, out, w)
    if result is None:
        raise AssertionError(f"{func}(): the core refused the checked arguments")
    return result  # type: ignore[no-any-return]


def _index(func: str, name: str, value: object) -> int:
    import operator

    try:
        i = operator.index(value)  # type: ignore[arg-type]
    except TypeError:
        raise TypeError(f"{func}(): {name} must be an integer, not {type(value).__name__}") from None
    if i < 0:
        raise ValueError(f"{func}(): {name} must not be negative, not {i}")
    return i
