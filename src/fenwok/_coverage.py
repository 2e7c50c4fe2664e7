"""Safe NumPy wrappers around the raw coverage functions of `_fenwok`.

`_fenwok` takes array addresses and element counts and trusts them. Everything
a raw call could get wrong is settled here first, before any memory is
allocated or written:

* Inputs may be arrays or anything `numpy.asarray` turns into one. Their
  dtype must be bool, integer or floating point; they are converted to float64
  with NumPy's "same_kind" casting (integers beyond 2**53 and long doubles
  round to the nearest double). Complex, object, string and other dtypes are
  refused with `TypeError`.
* Per-pixel inputs broadcast against each other; the result has the broadcast
  shape. A C-contiguous, aligned float64 input of that shape is handed over as
  it is; any other (a broadcast scalar, row or column, another dtype, a strided
  view) is converted block by block into a small buffer, so that a scalar
  Jacobian costs no image-sized copies.
* `out`, when given, must be a writeable, C-contiguous float64 ndarray of the
  result's shape (bool or uint8 for the polygon mask). It may be one of the
  inputs when it is the very same buffer: the raw loops read element i of
  every input before they write out[i]. Any other overlap with an input is
  computed into a temporary and copied into `out` afterwards.
* A call whose arrays would need more memory than the machine has is refused
  with `ValueError` instead of being left to the allocator (a broadcast view
  of 2**40 elements costs nothing until it has to be made contiguous).

Errors are `TypeError` for a wrong kind of value and `ValueError` for a wrong
shape, layout or size; each names the argument. Empty inputs are no error and
give an empty result.
"""

from __future__ import annotations

import math
import operator
import os
from collections.abc import Callable, Sequence
from typing import Any, TypeAlias, TypeVar, overload

import numpy as np
import numpy.typing as npt

import _fenwok

__all__ = [
    "FloatArray",
    "MaskArray",
    "Real",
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
        shape: tuple[int, ...] = np.broadcast(*(a for _, a in arrays)).shape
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


def _is_ready(a: npt.NDArray[Any], dtype: np.dtype[Any], shape: tuple[int, ...]) -> bool:
    """True when `a` can be handed to the raw call as it is, without a copy."""
    return a.shape == shape and a.dtype == dtype and a.flags.c_contiguous and a.flags.aligned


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


def _partly_overlaps(a: npt.NDArray[Any], a_addr: int, out: npt.NDArray[Any], out_addr: int) -> bool:
    """For two contiguous arrays: do they share memory without being the same array?"""
    if a.nbytes == 0 or out.nbytes == 0:
        return False
    if a_addr == out_addr and a.nbytes == out.nbytes:
        return False
    return a_addr < out_addr + out.nbytes and out_addr < a_addr + a.nbytes


# Inputs that are not contiguous float64 arrays of the result's shape (broadcast
# scalars, rows and columns, other dtypes, strided views) are converted into
# buffers of this many elements, one block of the result per raw call: the
# buffers stay in cache and no result-sized copy is ever made of them.
_BLOCK = 1 << 14

RawCall: TypeAlias = Callable[[list[int], int, int], None]


def _run(func: str, arrays: Sequence[tuple[str, object]], out: FloatArray | None, call: RawCall) -> FloatArray:
    """Check the per-pixel arrays of one call, then have `call(addresses, out_address, n)` fill the result."""
    checked = [(name, _as_real_array(func, name, value)) for name, value in arrays]
    shape = _broadcast(func, checked)
    if out is not None:
        _check_out(func, out, (_F64,), shape)
    n = math.prod(shape)
    ready = [_is_ready(a, _F64, shape) for _, a in checked]
    addr = [a.ctypes.data if r else 0 for r, (_, a) in zip(ready, checked)]
    overlap = early = False
    if out is not None:
        out_addr = out.ctypes.data
        # out may be an input itself; any other overlap goes through a temporary.
        overlap = any(r and _partly_overlaps(a, p, out, out_addr) for r, p, (_, a) in zip(ready, addr, checked))
        # A converted input over out's memory must be read whole before anything is written.
        early = any(not r and np.may_share_memory(a, out) for r, (_, a) in zip(ready, checked))
    staged = ready.count(False)
    _check_size(func, shape, 8, (out is None or overlap) + (staged if early else 0), 8 * staged * min(n, _BLOCK))

    target = np.empty(shape, dtype=np.float64) if out is None or overlap else out
    if n:
        if early:
            inputs = [np.require(np.broadcast_to(a, shape), np.float64, ["C", "A"]) for _, a in checked]
            call([a.ctypes.data for a in inputs], target.ctypes.data, n)
        elif staged == 0:
            call(addr, target.ctypes.data, n)
        else:
            _blockwise(shape, [a for _, a in checked], ready, addr, target, call)
    if out is not None and overlap:
        np.copyto(out, target)
        return out
    return target


def _blockwise(
    shape: tuple[int, ...],
    arrays: list[npt.NDArray[Any]],
    ready: list[bool],
    addr: list[int],
    target: FloatArray,
    call: RawCall,
) -> None:
    """Fill `target` block by block, converting the inputs that are not ready into small buffers.

    A block is a run of rows along one axis `ax`, with all the axes after it:
    the first axis whose trailing elements fit a block, so that a block is
    contiguous in the C order of the result and the raw call sees it as one
    flat run, at flat offset (outer * shape[ax] + r0) * inner.
    """
    shape = shape or (1,)
    ax = 0
    while ax < len(shape) - 1 and math.prod(shape[ax + 1 :]) > _BLOCK:
        ax += 1
    inner = math.prod(shape[ax + 1 :])
    rows = max(1, min(shape[ax], _BLOCK // inner))
    views = [None if r else np.broadcast_to(a, shape) for r, a in zip(ready, arrays)]
    buffers = [None if r else np.empty(rows * inner) for r in ready]
    buffer_addr = [0 if b is None else b.ctypes.data for b in buffers]
    base = target.ctypes.data
    for outer, index in enumerate(np.ndindex(*shape[:ax])):
        for r0 in range(0, shape[ax], rows):
            r1 = min(shape[ax], r0 + rows)
            count = (r1 - r0) * inner
            offset = 8 * (outer * shape[ax] + r0) * inner
            where = (*index, slice(r0, r1))
            block = []
            for view, buf, a, b in zip(views, buffers, addr, buffer_addr):
                if view is None or buf is None:
                    block.append(a + offset)
                else:
                    np.copyto(buf[:count].reshape((r1 - r0, *shape[ax + 1 :])), view[where], casting="same_kind")
                    block.append(b)
            call(block, base + offset, count)


def _pixel_args(*values: object) -> list[tuple[str, object]]:
    return list(zip(("x", "y", "u", "v", "dudx", "dudy", "dvdx", "dvdy"), values))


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
) -> FloatArray:
    """Fraction of each pixel on the covered side of a straight edge.

    The edge passes through (u0, v0); its covered side is the open half-plane
    nu*(U - u0) - nv*(V - v0) > 0 of world points (U, V), so (nu, -nv) points
    into it. Pixels have world centres (u, v), pixel-frame centres (x, y) and
    Jacobians (dudx, dudy, dvdx, dvdy). When all of u0, v0, nu, nv are scalars,
    one edge serves every pixel; when any of them is an array, each pixel has
    an edge of its own and all twelve inputs broadcast together.
    """
    func = "pixel_frac"
    edge = {"u0": u0, "v0": v0, "nu": nu, "nv": nv}
    pixels: list[tuple[str, object]] = [
        ("u", u), ("v", v), ("x", x), ("y", y), ("dudx", dudx), ("dudy", dudy), ("dvdx", dvdx), ("dvdy", dvdy)
    ]
    edge_arrays = {k: _as_real_array(func, k, e) for k, e in edge.items()}
    if all(a.ndim == 0 for a in edge_arrays.values()):
        e0, e1, e2, e3 = (float(a) for a in edge_arrays.values())

        def shared(a: list[int], o: int, n: int) -> None:
            _fenwok.pixel_frac(e0, e1, e2, e3, a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], o, n)

        return _run(func, pixels, out, shared)

    def each(a: list[int], o: int, n: int) -> None:
        _fenwok.pixel_frac(a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8], a[9], a[10], a[11], o, n)

    return _run(func, [*edge_arrays.items(), *pixels], out, each)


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
) -> FloatArray:
    """Fraction of each pixel inside the disk of centre (uc, vc) and the given radius.

    Pixels well inside get 1 and pixels well outside 0; a pixel near the rim
    gets the exact fraction on the disk's side of the rim's tangent line at the
    rim point nearest its centre.
    """
    func = "enclosed_circle"
    c0, c1, c2 = (_as_real(func, k, s) for k, s in (("uc", uc), ("vc", vc), ("radius", radius)))

    def circle(a: list[int], o: int, n: int) -> None:
        _fenwok.enclosed_circle(a[0], a[1], a[2], a[3], c0, c1, c2, a[4], a[5], a[6], a[7], o, n)

    return _run(func, _pixel_args(x, y, u, v, dudx, dudy, dvdx, dvdy), out, circle)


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
) -> FloatArray:
    """Fraction of each pixel between two edges, limited to a disk.

    The result is the fraction on the covered side of edge 1 (through (u1, v1),
    pair (nu1, nv1)) minus that of edge 2, for pixels whose centre lies inside
    the disk of the given diameter about the midpoint of the two edge points,
    and 0 for the others. With parallel edges of the same pair and edge 2 on
    the covered side of edge 1 this is the band between them.
    """
    func = "enclosed_strut"
    names = ("diameter", "u1", "v1", "nu1", "nv1", "u2", "v2", "nu2", "nv2")
    values = (diameter, u1, v1, nu1, nv1, u2, v2, nu2, nv2)
    s0, s1, s2, s3, s4, s5, s6, s7, s8 = (_as_real(func, k, s) for k, s in zip(names, values))

    def strut(a: list[int], o: int, n: int) -> None:
        _fenwok.enclosed_strut(a[0], a[1], a[2], a[3], s0, s1, s2, s3, s4, s5, s6, s7, s8, a[4], a[5], a[6], a[7], o, n)

    return _run(func, _pixel_args(x, y, u, v, dudx, dudy, dvdx, dvdy), out, strut)


def _vector(func: str, name: str, value: object) -> npt.NDArray[Any]:
    a = _as_real_array(func, name, value)
    if a.ndim != 1:
        raise ValueError(f"{func}(): {name} must be one-dimensional, not of shape {a.shape}")
    return a


@overload
def poly_grid_contains(
    poly_x: npt.ArrayLike, poly_y: npt.ArrayLike, grid_x: npt.ArrayLike, grid_y: npt.ArrayLike, *, out: None = None
) -> npt.NDArray[np.bool_]: ...
@overload
def poly_grid_contains(
    poly_x: npt.ArrayLike, poly_y: npt.ArrayLike, grid_x: npt.ArrayLike, grid_y: npt.ArrayLike, *, out: _MaskT
) -> _MaskT: ...
def poly_grid_contains(
    poly_x: npt.ArrayLike,
    poly_y: npt.ArrayLike,
    grid_x: npt.ArrayLike,
    grid_y: npt.ArrayLike,
    *,
    out: MaskArray | None = None,
) -> MaskArray:
    """Mask of the grid points (grid_x[k], grid_y[i]) inside a polygon, of shape (ny, nx).

    The polygon has vertices (poly_x[j], poly_y[j]) and is closed by the edge
    from the last vertex back to the first; a self-intersecting outline is
    filled by parity. A point on a left or bottom side is outside, one on a
    right or top side inside. grid_x must be ascending: the rows are filled by
    one merge of grid_x with the sorted edge crossings, and any other order
    gives that merge's result, not a containment test. grid_y may come in any
    order.
    """
    func = "poly_grid_contains"
    px, py, gx, gy = (
        _vector(func, k, a) for k, a in (("poly_x", poly_x), ("poly_y", poly_y), ("grid_x", grid_x), ("grid_y", grid_y))
    )
    if px.shape != py.shape:
        raise ValueError(f"{func}(): poly_x and poly_y must have the same length, not {px.size} and {py.size}")
    shape = (gy.size, gx.size)
    if out is not None:
        _check_out(func, out, _MASK_DTYPES, shape)
    vectors = [px, py, gx, gy]
    ready = [_is_ready(a, _F64, a.shape) for a in vectors]
    # The mask is never an input, so any shared byte means a temporary.
    overlap = out is not None and any(r and np.may_share_memory(a, out) for r, a in zip(ready, vectors))
    small = sum(8 * a.size for r, a in zip(ready, vectors) if not r)
    _check_size(func, shape, 1, int(out is None or overlap), small)

    px, py, gx, gy = (a if r else np.require(a, dtype=np.float64, requirements=["C", "A"]) for r, a in zip(ready, vectors))
    target: MaskArray = np.empty(shape, dtype=np.bool_) if out is None or overlap else out
    _fenwok.poly_grid_contains(
        px.ctypes.data, py.ctypes.data, px.size, gx.ctypes.data, gy.ctypes.data, target.ctypes.data, gx.size, gy.size
    )
    if out is not None and overlap:
        np.copyto(out, target, casting="unsafe")
        return out
    return target


def _index(func: str, name: str, value: object) -> int:
    try:
        i = operator.index(value)  # type: ignore[arg-type]
    except TypeError:
        raise TypeError(f"{func}(): {name} must be an integer, not {type(value).__name__}") from None
    if i < 0:
        raise ValueError(f"{func}(): {name} must not be negative, not {i}")
    return i
