"""The package's argument rules: every check of a call's arguments, and their conversion into the core's form.

The compiled core `fenwok._core` takes arrays only in one form and trusts
them. Everything a call could get wrong is settled here first, before any
memory is allocated or written:

* Inputs may be arrays or anything `numpy.asarray` turns into one. Their
  dtype must be bool, integer or floating point; they are converted to float64
  with NumPy's "same_kind" casting (integers beyond 2**53 and long doubles
  round to the nearest double). Complex, object, string and other dtypes are
  refused with `TypeError`.
* A per-call scalar (a disk's centre and radius, a strut's edges, a grid's
  origin) is one real number, converted to a Python float; where a function
  says so it must be finite, and a radius or semi-axis must not be negative.
* Per-pixel inputs broadcast against each other; the result has the broadcast
  shape, and a pair that does not broadcast is named. A broadcast input (a
  scalar, a row, a column) is never copied to the result's size: the core
  reads a scalar once and gathers a row or column block by block into a small
  buffer.
* Polygon vertices and grid coordinates are one-dimensional, and the x and y
  of a polygon have the same length. Sizes and counts (a grid's shape, its
  samples per pixel side) are non-negative integers (`operator.index`).
* `out`, when given, must be a writeable, C-contiguous float64 ndarray of the
  result's shape (bool or uint8 for the polygon mask). It may be one of the
  inputs when it is the very same array: element i of every input is read
  before out[i] is written. Any other overlap with an input is computed into a
  temporary and copied into `out` afterwards.
* A call whose arrays would need more memory than the machine has is refused
  with `ValueError` instead of being left to the allocator (a broadcast view
  of 2**40 elements costs nothing until a result of that size is made).
* `workers` (see `fenwok.set_workers`) is the number of threads; results are
  the same, bit for bit, for every count. `fenwok._workers` checks it.

Errors are `TypeError` for a wrong kind of value and `ValueError` for a wrong
shape, layout, size or value; each starts with the function's name and names
the argument. Empty inputs are no error and give an empty result.

The core's form: a single value is a Python float; an array is an aligned,
native-order float64 array (C-contiguous for the polygon mask's vectors),
broadcast to the result's shape without a copy. The core answers an
argument in any other form with its index (and refuses a disk's or an
ellipse's parameters that it sees to be wrong itself, in the words of
`real`), and the package converts from there.
"""

from __future__ import annotations

import math
import operator
import os
from collections.abc import Sequence
from typing import Any, TypeAlias

import numpy as np
import numpy.typing as npt

__all__ = [
    "F64",
    "GridAxis",
    "MASK_DTYPES",
    "MEMORY",
    "FloatArray",
    "MaskArray",
    "Real",
    "Signature",
    "broadcast",
    "broadcasts_to",
    "check_out",
    "check_size",
    "float64",
    "float64_vector",
    "index",
    "real",
    "real_array",
    "same_length",
    "vector",
]

FloatArray: TypeAlias = npt.NDArray[np.float64]
MaskArray: TypeAlias = npt.NDArray[np.bool_] | npt.NDArray[np.uint8]
# A per-call scalar: a Python or NumPy real number (mypy lets int pass as float).
Real: TypeAlias = float | np.floating[Any] | np.integer[Any] | np.bool_

F64 = np.dtype(np.float64)
MASK_DTYPES = (np.dtype(np.bool_), np.dtype(np.uint8))


def _physical_memory() -> int | None:
    try:
        return os.sysconf("SC_PAGE_SIZE") * os.sysconf("SC_PHYS_PAGES")
    except (AttributeError, ValueError, OSError):
        return None


#: Bytes of memory of this machine (None where the system does not say).
MEMORY = _physical_memory()


def real_array(func: str, name: str, value: object) -> npt.NDArray[Any]:
    """`value` as an array of bool, integer or floating-point dtype (not yet converted)."""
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


def real(func: str, name: str, value: object, *, finite: bool = False, nonnegative: bool = False) -> float:
    """A per-call scalar as a Python float, after checking that it is one real number (finite, not negative)."""
    if isinstance(value, (int, float)):  # bool included
        try:
            s = float(value)
        except OverflowError:
            raise ValueError(f"{func}(): {name} = {value} is too large for a double") from None
    else:
        a = real_array(func, name, value)
        if a.ndim != 0:
            raise ValueError(f"{func}(): {name} must be a single real number, not an array of shape {a.shape}")
        s = float(a)
    if (finite or nonnegative) and not math.isfinite(s):
        raise ValueError(f"{func}(): {name} must be finite, not {s}")
    if nonnegative and s < 0:
        raise ValueError(f"{func}(): {name} must not be negative, not {s}")
    return s


def index(func: str, name: str, value: object) -> int:
    """A size or count: an integer (anything with `__index__`), not negative."""
    try:
        i = operator.index(value)  # type: ignore[arg-type]
    except TypeError:
        raise TypeError(f"{func}(): {name} must be an integer, not {type(value).__name__}") from None
    if i < 0:
        raise ValueError(f"{func}(): {name} must not be negative, not {i}")
    return i


def vector(func: str, name: str, value: object) -> npt.NDArray[Any]:
    """A one-dimensional array of real numbers (not yet converted)."""
    a = real_array(func, name, value)
    if a.ndim != 1:
        raise ValueError(f"{func}(): {name} must be one-dimensional, not of shape {a.shape}")
    return a


def same_length(func: str, names: str, a: npt.NDArray[Any], b: npt.NDArray[Any]) -> None:
    """The x and y of one polygon; `names` says which, as in "poly_x and poly_y"."""
    if a.shape != b.shape:
        raise ValueError(f"{func}(): {names} must have the same length, not {a.size} and {b.size}")


def broadcast(func: str, arrays: Sequence[tuple[str, npt.NDArray[Any]]]) -> tuple[int, ...]:
    """The shape that the named arrays broadcast to; ValueError naming a pair that does not."""
    try:
        shape: tuple[int, ...] = np.broadcast_shapes(*(a.shape for _, a in arrays))
        return shape
    except ValueError:
        pass
    # Per dimension, sizes clash only pairwise: the first failing pair names the fault.
    for k, (name, a) in enumerate(arrays):
        for other, b in arrays[:k]:
            try:
                np.broadcast_shapes(b.shape, a.shape)
            except ValueError:
                raise ValueError(
                    f"{func}(): {name} of shape {a.shape} does not broadcast with {other} of shape {b.shape}"
                ) from None
    raise AssertionError("unreachable")


def broadcasts_to(func: str, name: str, a: npt.NDArray[Any], shape: tuple[int, ...]) -> None:
    """ValueError naming `name` unless `a` broadcasts to the given shape (a grid's, which is fixed)."""
    try:
        fits = np.broadcast_shapes(a.shape, shape) == shape
    except ValueError:
        fits = False
    if not fits:
        raise ValueError(f"{func}(): {name} of shape {a.shape} does not broadcast to the shape {shape}")


def check_out(func: str, out: object, dtypes: tuple[np.dtype[Any], ...], shape: tuple[int, ...]) -> npt.NDArray[Any]:
    """`out` as the core writes it: an ndarray of one of `dtypes`, of `shape`, C-contiguous, aligned, writeable."""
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


def check_size(func: str, shape: tuple[int, ...], itemsize: int, copies: int, inputs: int) -> None:
    """Refuse a call whose arrays cannot be allocated, before allocating any of them.

    `copies` counts the result-sized arrays the call would allocate; `inputs`
    the bytes of other arrays it allocates besides.
    """
    n = math.prod(shape)
    need = n * itemsize * copies + inputs
    if n * itemsize > np.iinfo(np.intp).max or (MEMORY is not None and need > MEMORY):
        raise ValueError(
            f"{func}(): the arguments broadcast to shape {shape} ({n} elements); this call would "
            f"allocate {need} bytes, more than the {MEMORY} bytes of memory of this machine"
        )


def float64(a: npt.NDArray[Any]) -> npt.NDArray[np.float64] | float:
    """A per-pixel input in the core's form: a float for a single value, else an aligned float64 array in native order."""
    if a.size == 1:
        return float(a.reshape(()))
    if a.dtype == F64 and a.flags.aligned:
        return a
    # Converted at its own size, which is not the result's for a broadcast input.
    return a.astype(np.float64)


def float64_vector(a: npt.NDArray[Any]) -> npt.NDArray[np.float64]:
    """A checked vector in the core's form: C-contiguous, aligned float64 (a copy only where it is not)."""
    return np.require(a, dtype=np.float64, requirements=["C", "A"])


class GridAxis(tuple):  # type: ignore[type-arg]
    """A coordinate (x, y, u or v) of an affine grid's pixel centres, in the core's form: no array.

    The tuple (axis, ny, nx, u0, v0, dudx, dudy, dvdx, dvdy), axis 0 to 3 for
    x, y, u, v; the core generates its elements block by block with the bits
    of `PixelGrid`'s arrays. It counts as an input of shape (ny, nx).
    """

    __slots__ = ()

    @property
    def shape(self) -> tuple[int, int]:
        return (self[1], self[2])


class Signature:
    """The arguments of one element-wise function: their names, which are per-call scalars, and their checks.

    `names` lists the core's arguments in order; the ones in `scalars` are
    single real numbers, the others per-pixel inputs. `finite` and
    `nonnegative` are scalars that must be finite (and not negative).
    """

    __slots__ = ("finite", "func", "kinds", "names", "nonnegative")

    def __init__(
        self,
        func: str,
        names: Sequence[str],
        scalars: Sequence[str] = (),
        finite: Sequence[str] = (),
        nonnegative: Sequence[str] = (),
    ) -> None:
        self.func = func
        self.names = tuple(names)
        self.kinds = tuple(n in scalars for n in names)
        self.finite = frozenset(finite)
        self.nonnegative = frozenset(nonnegative)

    def prepare(self, args: Sequence[object], out: object, first: int = 0) -> list[object]:
        """The arguments checked and in the core's form; TypeError or ValueError naming the first bad one.

        The core has taken the arguments before `first` (its answer): the
        scalars among them are Python floats already and are not checked
        again. The arrays always are, as they decide the broadcast shape.
        """
        func = self.func
        values: list[object] = []
        arrays: list[tuple[str, npt.NDArray[Any]]] = []
        for k, (name, scalar, value) in enumerate(zip(self.names, self.kinds, args)):
            if scalar and k < first:
                values.append(value)
            elif scalar:
                values.append(real(func, name, value, finite=name in self.finite, nonnegative=name in self.nonnegative))
            elif isinstance(value, GridAxis):  # already in the core's form
                arrays.append((name, np.broadcast_to(np.float64(0.0), value.shape)))
                values.append(value)
            else:
                a = real_array(func, name, value)
                arrays.append((name, a))
                values.append(a)
        shape = broadcast(func, arrays)
        if out is not None:
            check_out(func, out, (F64,), shape)
        # The result, or a temporary where out overlaps an input.
        check_size(func, shape, 8, 1, 0)
        prepared = [
            value if scalar or isinstance(value, GridAxis) else float64(value)  # type: ignore[arg-type]
            for scalar, value in zip(self.kinds, values)
        ]
        for k, v in enumerate(prepared):
            if isinstance(v, np.ndarray) and v.shape != shape:
                prepared[k] = np.broadcast_to(v, shape)
        # With every input a single value the core has no array to take the shape from.
        if shape != () and not any(isinstance(v, (np.ndarray, GridAxis)) for v in prepared):
            k = self.kinds.index(False)
            prepared[k] = np.broadcast_to(np.float64(prepared[k]), shape)  # type: ignore[arg-type]
        return prepared
