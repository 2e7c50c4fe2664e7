"""Exact derivatives of a composed shape's coverage by its parameters: their names, their terms, the call.

`fenwok.coverage_grad` and `PixelGrid.coverage_grad` take a list of
parameter names, each one scalar parameter or (a polygon's vertices) a
block of them:

* the whole shape's: ``"shift_u"`` and ``"shift_v"`` (a translation),
  ``"rotation"`` (radians, counter-clockwise) and ``"log_scale"`` (the
  logarithm of a scale factor), both about the point `about`;
* a named primitive's, ``"name.field"`` (`Shape.parameters` lists them): a
  disk's ``uc``, ``vc``, ``radius``; an ellipse's ``uc``, ``vc``, ``a``,
  ``b``, ``angle``; a half-plane's ``u0``, ``v0``, ``nu``, ``nv``; a band's
  ``u1``, ``v1``, ``u2``, ``v2``, ``width``; a regular polygon's ``uc``,
  ``vc``, ``radius``, ``angle``; a polygon's ``vertices``, 2N rows, vertex
  by vertex, u before v, ring after ring.

Each derivative is the exact one of the coverage (no finite difference):
the line integral, over each pixel's part of the shape's boundary, of the
boundary's normal velocity, divided by the pixel's area (the kernel,
`src/kernels/grad/grad.h`, derives its closed forms). Where the coverage
is not differentiable the result is a one-sided derivative, of these sides:

* a boundary along a side between two pixels counts in the pixel on the
  side of increasing x or y of the pixel frame (cells are half-open): the
  derivative for the boundary moving into that pixel;
* where boundaries of two primitives run along each other (hexagons
  sharing a side; equal primitives, A | A or A - A), the whole shape's
  parameters move them together and are exact, while a primitive's own
  parameters give the derivative for that primitive's boundary moving
  outward, the others held as they are just outside it;
* edges of one polygon that run along each other (rings touching along a
  side) contribute nothing to its vertices' derivatives;
* a primitive of zero size (radius, semi-axis or width 0) is empty and has
  derivatives 0, as have pixels with a non-finite centre or Jacobian or of
  zero area (their fraction is a constant, or their centre's membership).

Pixels that no boundary crosses get exactly 0.
"""

from __future__ import annotations

import math
from collections.abc import Sequence
from typing import TYPE_CHECKING, Any

import numpy as np
import numpy.typing as npt

from fenwok import _args, _core
from fenwok._args import FloatArray
from fenwok._workers import resolve
from fenwok.shapes import Band, Disk, Ellipse, HalfPlane, Polygon, Primitive, RegularPolygon, Shape, _Vertices, make_program, named

if TYPE_CHECKING:
    from fenwok.grid import PixelGrid

__all__ = ["WHOLE", "coverage_grad", "grid_coverage_grad"]

#: The whole shape's parameters.
WHOLE = ("shift_u", "shift_v", "rotation", "log_scale")

# The kernel's integrals (grad.h's Basis).
_SHIFT_U, _SHIFT_V, _TURN, _GROW, _SWEEP, _COS2 = range(6)

_Term = tuple[int, int, float, float, float]  # row, basis, coef, cu, cv
_VertexTerm = tuple[int, float, float]  # row, du, dv


class _Program:
    """A shape for the derivatives: its core arrays (every primitive its own) and their terms for the parameters asked."""

    def __init__(self, func: str, shape: Shape, params: Sequence[str], about: tuple[float, float]) -> None:
        if not isinstance(shape, Shape):
            raise TypeError(f"{func}(): shape must be a fenwok shape, not {type(shape).__name__}")
        if isinstance(params, str) or not isinstance(params, Sequence):
            raise TypeError(f"{func}(): params must be a sequence of parameter names, not {type(params).__name__}")
        au, av = (_args.real(func, f"about[{k}]", c, finite=True) for k, c in enumerate(_pair(func, about)))
        order: list[Primitive] = []
        self.program = make_program(shape, merge=False, order=order)
        index = {id(p): k for k, p in enumerate(order)}
        start = [0]
        for p in order:
            start.append(start[-1] + (p._x.size if isinstance(p, _Vertices) else 0))
        prims = named(shape)
        groups: list[list[_Term]] = [[] for _ in range(len(order) + 1)]
        vertex: list[list[_VertexTerm]] = [[] for _ in range(start[-1])]
        row = 0
        unknown: list[str] = []
        seen: set[str] = set()
        for key in params:
            if not isinstance(key, str):
                raise TypeError(f"{func}(): parameter names must be str, not {type(key).__name__}")
            if key in seen:
                raise ValueError(f"{func}(): parameter {key!r} is asked for twice")
            seen.add(key)
            if key in WHOLE:
                basis = WHOLE.index(key)
                groups[0].append((row, basis, 1.0, au, av))
                row += 1
                continue
            name, _, field = key.rpartition(".")
            prim = prims.get(name)
            if prim is None or field not in prim._params:
                unknown.append(key)
                continue
            k = index[id(prim)]
            row += _primitive_terms(prim, field, row, groups[k + 1], vertex[start[k] : start[k + 1]])
        if unknown:
            known = [*WHOLE, *shape.parameters]
            raise ValueError(f"{func}(): no parameter {', '.join(map(repr, unknown))} (the shape has {known})")
        self.rows = row
        terms = [t for g in groups for t in g]
        vterms = [t for v in vertex for t in v]
        i64 = np.int64
        self.terms = (
            np.array([t[0] for t in terms], dtype=i64),
            np.array([t[1] for t in terms], dtype=np.int32),
            np.array([t[2:] for t in terms], dtype=np.float64).reshape(-1, 3),
            np.cumsum([0] + [len(g) for g in groups], dtype=i64),
            np.array([t[0] for t in vterms], dtype=i64),
            np.array([t[1:] for t in vterms], dtype=np.float64).reshape(-1, 2),
            np.cumsum([0] + [len(v) for v in vertex], dtype=i64),
        )


def _pair(func: str, value: object) -> tuple[object, object]:
    if not isinstance(value, (tuple, list, np.ndarray)) or len(value) != 2:
        raise TypeError(f"{func}(): about must be a point (u, v)")
    return value[0], value[1]


def _primitive_terms(p: Primitive, field: str, row: int, group: list[_Term], vertex: list[list[_VertexTerm]]) -> int:
    """The terms of one primitive parameter from `row` on; the number of rows it takes."""
    if isinstance(p, (Disk, Ellipse, HalfPlane)):
        group.extend(_curve_terms(p, field, row))
        return 1
    if isinstance(p, Polygon):
        for j, tail in enumerate(vertex):
            tail.append((row + 2 * j, 1.0, 0.0))
            tail.append((row + 2 * j + 1, 0.0, 1.0))
        return 2 * len(vertex)
    velocities = _vertex_velocities(p, field) if vertex else []
    for tail, (du, dv) in zip(vertex, velocities):
        tail.append((row, du, dv))
    return 1


def _curve_terms(p: Disk | Ellipse | HalfPlane, field: str, row: int) -> list[_Term]:
    """A rim's or a line's parameter in the kernel's integrals (grad.h derives them)."""
    if field in ("uc", "u0"):
        return [(row, _SHIFT_U, 1.0, 0.0, 0.0)]
    if field in ("vc", "v0"):
        return [(row, _SHIFT_V, 1.0, 0.0, 0.0)]
    if isinstance(p, Disk):  # the radius
        return [(row, _SWEEP, p.radius, 0.0, 0.0)]
    if isinstance(p, Ellipse):
        if field == "angle":
            return [(row, _TURN, 1.0, p.uc, p.vc)]
        other = p.b if field == "a" else p.a
        sign = 1.0 if field == "a" else -1.0
        return [(row, _SWEEP, other / 2, 0.0, 0.0), (row, _COS2, sign * other / 2, 0.0, 0.0)]
    # A half-plane's normal turns its line about (u0, v0).
    n2 = p.nu * p.nu + p.nv * p.nv
    coef = -p.nv / n2 if field == "nu" else p.nu / n2
    return [(row, _TURN, coef, p.u0, p.v0)]


def _vertex_velocities(p: Primitive, field: str) -> list[tuple[float, float]]:
    """d(vertex)/d(field) for each vertex of a band or a regular polygon, in the order of its ring."""
    if isinstance(p, RegularPolygon):
        t = p.angle + 2.0 * math.pi * np.arange(p.n) / p.n
        c, s = np.cos(t), np.sin(t)
        du, dv = {
            "uc": (np.ones(p.n), np.zeros(p.n)),
            "vc": (np.zeros(p.n), np.ones(p.n)),
            "radius": (c, s),
            "angle": (-p.radius * s, p.radius * c),
        }[field]
        return list(zip(du.tolist(), dv.tolist()))
    assert isinstance(p, Band)
    # Vertices p1 - h, p2 - h, p2 + h, p1 + h, with h = (w / 2) R90 d / |d|
    # for d = p2 - p1: dh/dd = (w / 2) R90 (I - e e^T) / |d| (e = d / |d|),
    # dh/dw = R90 e / 2.
    d = np.array([p.u2 - p.u1, p.v2 - p.v1])
    length = math.hypot(*d)
    e = d / length
    r90 = np.array([[0.0, -1.0], [1.0, 0.0]])
    dh_dd = (p.width / 2) * r90 @ (np.eye(2) - np.outer(e, e)) / length
    one = {"u1": (0, 0), "v1": (0, 1), "u2": (1, 0), "v2": (1, 1)}
    if field == "width":
        dh = r90 @ e / 2
        moves = [-dh, -dh, dh, dh]
    else:
        end, axis = one[field]
        unit = np.eye(2)[axis]
        dh = dh_dd[:, axis] * (1.0 if end else -1.0)
        p1, p2 = (unit, 0 * unit) if end == 0 else (0 * unit, unit)
        moves = [p1 - dh, p2 - dh, p2 + dh, p1 + dh]
    return [(float(m[0]), float(m[1])) for m in moves]


def _result(found: Any, rows: int, shape: tuple[int, ...], sparse: bool, func: str) -> Any:
    if found is None:  # the arguments were built above
        raise AssertionError(f"{func}(): the core refused the checked arguments")
    npix = math.prod(shape)
    if not sparse:
        dense: FloatArray = np.asarray(found).reshape((rows, *shape))
        return dense
    from fenwok.segments import _rows, _scipy_sparse

    indptr, indices, data = found  # a row's pixels ascending, each once (the core sums them so)
    return _rows(_scipy_sparse(func), data, indices, indptr, (rows, npix))


def coverage_grad(
    shape: Shape,
    params: Sequence[str],
    u: npt.ArrayLike,
    v: npt.ArrayLike,
    dudx: npt.ArrayLike,
    dudy: npt.ArrayLike,
    dvdx: npt.ArrayLike,
    dvdy: npt.ArrayLike,
    *,
    about: tuple[float, float] = (0.0, 0.0),
    sparse: bool = False,
    workers: int | None = None,
) -> tuple[FloatArray, Any]:
    """The coverage of a shape and its exact derivatives by the named parameters, on pixels of their own.

    Returns (frac, grads): frac is `fenwok.coverage` of the shape, bit for
    bit; grads has one row per scalar parameter in the order of `params`
    (see `fenwok._grad` for the names and the one-sided conventions): an
    array of shape (rows, *pixels), or with `sparse` a
    `scipy.sparse.csr_array` of shape (rows, pixels) in row-major order
    holding only the pixels a boundary crosses. Pixels as in
    `fenwok.coverage`. For an affine grid, `PixelGrid.coverage_grad` is
    faster.
    """
    from fenwok._coverage import coverage

    func = "coverage_grad"
    prog = _Program(func, shape, params, about)
    if sparse:
        from fenwok.segments import _scipy_sparse

        _scipy_sparse(func)
    names = ("u", "v", "dudx", "dudy", "dvdx", "dvdy")
    arrays = [_args.real_array(func, k, x) for k, x in zip(names, (u, v, dudx, dudy, dvdx, dvdy))]
    pixels = _args.broadcast(func, list(zip(names, arrays)))
    _args.check_size(func, (max(prog.rows, 1), *pixels), 8, 1, 0)
    w = resolve(workers)
    frac = coverage(shape, u, v, dudx, dudy, dvdx, dvdy, workers=w)
    n = math.prod(pixels)
    ops: list[object] = [
        float(a) if a.ndim == 0 else np.ascontiguousarray(np.broadcast_to(a, pixels), dtype=np.float64).reshape(-1) for a in arrays
    ]
    pu, pv, pa, pb, pc, pd = ops
    found = _core.coverage_grad(prog.program, prog.terms, prog.rows, pu, pv, pa, pb, pc, pd, n, sparse, w)
    return frac, _result(found, prog.rows, pixels, sparse, func)


def grid_coverage_grad(
    grid: PixelGrid, shape: Shape, params: Sequence[str], about: tuple[float, float], sparse: bool, workers: int | None
) -> tuple[FloatArray, Any]:
    """PixelGrid.coverage_grad (see there)."""
    func = "PixelGrid.coverage_grad"
    if grid._affine is None:
        return coverage_grad(shape, params, grid.u, grid.v, grid.dudx, grid.dudy, grid.dvdx, grid.dvdy,
                             about=about, sparse=sparse, workers=workers)  # fmt: skip
    prog = _Program(func, shape, params, about)
    if sparse:
        from fenwok.segments import _scipy_sparse

        _scipy_sparse(func)
    ny, nx = grid.shape
    _args.check_size(func, (max(prog.rows, 1), ny, nx), 8, 1, 0)
    w = resolve(workers)
    frac = grid.coverage(shape, workers=w)
    found = _core.coverage_grad_grid(prog.program, prog.terms, prog.rows, *grid._affine, ny, nx, sparse, w)
    return frac, _result(found, prog.rows, grid.shape, sparse, func)
