"""Polygon regions for `fenwok.polygon_frac` and `PixelGrid.region`: their forms, their checks, the core's arrays.

A region is the even-odd region of one or more rings (closed polylines): a
point is inside when a ray from it crosses the rings an odd number of times.
Holes need no particular orientation, and rings may touch, cross themselves
and cross each other. A ring is closed by the edge from its last vertex back
to its first; a closing vertex that repeats the first is allowed, and a ring
of fewer than three distinct vertices adds nothing. The forms:

* one ring as a pair `(x, y)` of one-dimensional arrays of equal length;
* rings as a sequence of `(N, 2)` arrays (a single `(N, 2)` array, or a
  sequence of three or more `(x, y)` vertices, is one ring);
* a shapely `Polygon` or `MultiPolygon` (exterior and holes), or a
  `GeometryCollection` or sequence of them (shapely is optional: only these
  forms need it).

Vertices must be real numbers (bool, integer or floating point) and finite.
"""

from __future__ import annotations

from collections.abc import Sequence
from typing import Any, TypeAlias

import numpy as np
import numpy.typing as npt

from fenwok import _args

__all__ = ["Region", "rings"]

# The forms above; shapely geometries are typed as any object.
Region: TypeAlias = "tuple[npt.ArrayLike, npt.ArrayLike] | Sequence[npt.ArrayLike] | npt.NDArray[Any] | object"

_POLYGONAL = ("Polygon", "MultiPolygon", "GeometryCollection")


def _is_geometry(value: object) -> bool:
    return type(value).__module__.split(".")[0] == "shapely" and hasattr(value, "geom_type")


def _geometry_rings(func: str, name: str, geom: Any, out: list[npt.NDArray[Any]]) -> None:
    kind = geom.geom_type
    if kind not in _POLYGONAL:
        raise TypeError(f"{func}(): {name} must be polygonal (Polygon, MultiPolygon or a collection of them), not a {kind}")
    if geom.is_empty:
        return
    if kind == "Polygon":
        for ring in (geom.exterior, *geom.interiors):
            out.append(np.asarray(ring.coords, dtype=np.float64)[:, :2])
    else:
        for part in geom.geoms:
            _geometry_rings(func, name, part, out)


def _ring(func: str, what: str, value: object) -> npt.NDArray[Any]:
    a = _args.real_array(func, what, value)
    if a.ndim != 2 or a.shape[1] != 2:
        if a.size == 0 and a.ndim <= 2:
            return np.empty((0, 2))
        raise ValueError(f"{func}(): {what} must be a ring of shape (N, 2), not of shape {a.shape}")
    return a


def rings(func: str, name: str, region: object) -> tuple[npt.NDArray[np.float64], npt.NDArray[np.float64], npt.NDArray[np.int64]]:
    """The region as the core takes it: vertices x, y (float64) and ring starts (int64, one more than the rings)."""
    parts: list[npt.NDArray[Any]] = []
    if _is_geometry(region):
        _geometry_rings(func, name, region, parts)
    elif isinstance(region, np.ndarray):
        a = _args.real_array(func, name, region)
        if a.ndim == 3 and a.shape[2] == 2:
            parts.extend(a)
        else:
            parts.append(_ring(func, name, a))
    elif isinstance(region, Sequence) and not isinstance(region, (str, bytes)):
        items = list(region)
        if items and all(_is_geometry(g) for g in items):
            for k, g in enumerate(items):
                _geometry_rings(func, f"{name}[{k}]", g, parts)
        elif len(items) == 2 and all(np.ndim(_args.real_array(func, f"{name}[{k}]", c)) == 1 for k, c in enumerate(items)):
            x, y = (_args.real_array(func, f"{name}[{k}]", c) for k, c in enumerate(items))
            _args.same_length(func, f"the x and y of {name}", x, y)
            parts.append(np.stack([x, y], axis=1) if x.size else np.empty((0, 2)))
        elif len(items) > 2 and all(np.shape(c) == (2,) and np.ndim(c) == 1 for c in items):
            parts.append(_ring(func, name, items))  # one ring as a sequence of (x, y) vertices
        else:
            parts.extend(_ring(func, f"{name}[{k}]", r) for k, r in enumerate(items))
    else:
        raise TypeError(
            f"{func}(): {name} must be rings (an (x, y) pair, a sequence of (N, 2) arrays) or a shapely polygon, "
            f"not {type(region).__name__}"
        )
    sizes = [len(p) for p in parts]
    start = np.zeros(len(parts) + 1, dtype=np.int64)
    np.cumsum(sizes, out=start[1:])
    xy = np.concatenate([np.asarray(p, dtype=np.float64) for p in parts]) if parts else np.empty((0, 2))
    x, y = np.ascontiguousarray(xy[:, 0]), np.ascontiguousarray(xy[:, 1])
    if not (np.isfinite(x).all() and np.isfinite(y).all()):
        bad = int(np.flatnonzero(~(np.isfinite(x) & np.isfinite(y)))[0])
        ring = int(np.searchsorted(start, bad, side="right")) - 1
        raise ValueError(f"{func}(): {name} has a non-finite vertex (ring {ring}, vertex {bad - int(start[ring])})")
    return x, y, start
