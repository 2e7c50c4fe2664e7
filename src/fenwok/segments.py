"""Segmented mirrors: segment layouts, each segment's exact coverage as a sparse matrix, and per-segment aberrations.

`hexagonal_segments` lays out the hexagons of a segmented mirror and
`spiders` the bands that hold a secondary; `segment_coverage` gives, for
every segment, the exact fraction of each pixel that belongs to it after
the common occulters are taken out (``within``), as one row of a
`scipy.sparse.csr_array` of shape (segments, pixels) in the grid's row-major
pixel order: about one entry per pupil pixel, where a dense array of one
image per segment would be hundreds of images. `segment_phase` evaluates
each segment's own Zernike terms in its own frame, weighted by its coverage.

scipy is an optional dependency (the extra ``fenwok[sparse]``); without it
`segment_coverage` raises ImportError.
"""

from __future__ import annotations

import math
import operator
from collections.abc import Iterable, Sequence
from typing import TYPE_CHECKING, Any, SupportsIndex

import numpy as np
import numpy.typing as npt

from fenwok import _args, _core
from fenwok._args import FloatArray
from fenwok._workers import resolve
from fenwok.shapes import Band, RegularPolygon, Shape, make_program, program

if TYPE_CHECKING:
    from scipy.sparse import csr_array

    from fenwok.grid import PixelGrid

__all__ = ["hexagonal_segments", "noll_index", "segment_coverage", "segment_phase", "spiders", "zernike", "zernike_monomials"]


def _scipy_sparse(func: str = "segment_coverage") -> Any:
    """scipy.sparse, or ImportError saying that `func` needs it and how to install it."""
    try:
        import scipy.sparse
    except ImportError:
        raise ImportError(
            f"{func} needs scipy for its sparse matrix: install the extra fenwok[sparse] "
            "(or Debian's python3-scipy)"
        ) from None
    return scipy.sparse


# ---------------------------------------------------------------------------
# Layouts


def _ring_order(rings: int) -> list[tuple[int, int]]:
    """Axial coordinates (q, r) of the hexagons, ring by ring: ring k >= 1 starts at (k, 0) and goes counter-clockwise."""
    cells = [(0, 0)]
    steps = ((-1, 1), (-1, 0), (0, -1), (1, -1), (1, 0), (0, 1))  # the six sides of a ring, counter-clockwise
    for k in range(1, rings + 1):
        q, r = k, 0
        for dq, dr in steps:
            for _ in range(k):
                cells.append((q, r))
                q, r = q + dq, r + dr
    return cells


def hexagonal_segments(
    rings: int,
    flat_to_flat: float,
    gap: float,
    *,
    centre: tuple[float, float] = (0.0, 0.0),
    angle: float = 0.0,
    centre_segment: bool = False,
    missing: Iterable[SupportsIndex] = (),
) -> tuple[list[RegularPolygon], FloatArray]:
    """The hexagonal segments of a mirror, ring by ring, and their centres as a (K, 2) array.

    Each segment is `flat_to_flat` across its flats; neighbouring centres
    are `flat_to_flat + gap` apart. With `angle` 0 the segments have a
    vertex at the top and rows of centres along u; `angle` turns the whole
    mirror (radians, counter-clockwise) about `centre`. The order: the
    centre segment first (index 0, when `centre_segment`), then ring 1 (6
    segments), ring 2 (12), ... each ring starting with the segment in
    direction `angle` from the centre (axial (k, 0)) and going
    counter-clockwise. `missing` lists indices of that order to leave out.

    With `gap` 0, neighbours share their edges exactly: every vertex is
    computed once from its place on the lattice of vertices, so common
    vertices are the same doubles, bit for bit, and the union has no seam.
    """
    func = "hexagonal_segments"
    n = _args.index(func, "rings", rings)
    f = _args.real(func, "flat_to_flat", flat_to_flat, finite=True, nonnegative=True)
    if f == 0.0:
        raise ValueError(f"{func}(): flat_to_flat must be positive, not 0")
    g = _args.real(func, "gap", gap, finite=True, nonnegative=True)
    cu, cv = (_args.real(func, f"centre[{k}]", c, finite=True) for k, c in enumerate(centre))
    a = _args.real(func, "angle", angle, finite=True)
    cells = _ring_order(n)
    if not centre_segment:
        cells = cells[1:]
    drop = set()
    for k, m in enumerate(missing):
        i = _args.index(func, f"missing[{k}]", m)
        if i >= len(cells):
            raise ValueError(f"{func}(): missing[{k}] = {i} is not a segment index (there are {len(cells)})")
        drop.add(i)
    radius = f / math.sqrt(3.0)  # circumradius
    pitch = f + g
    ca, sa = (1.0, 0.0) if a == 0.0 else (math.cos(a), math.sin(a))

    def world(x: npt.NDArray[np.float64], y: npt.NDArray[np.float64]) -> tuple[npt.NDArray[np.float64], npt.NDArray[np.float64]]:
        return cu + (ca * x - sa * y), cv + (sa * x + ca * y)

    # Vertex k of a hexagon at local angle 30 + 60 k degrees. With gap 0 the
    # vertices lie on a lattice: x = h X, y = (R/2) Y for integers X, Y
    # (h = f/2 the half flat width): the centre of (q, r) at
    # X = 2q + r, Y = 3r, its vertices at the offsets below.
    offsets = ((1, 1), (0, 2), (-1, 1), (-1, -1), (0, -2), (1, -1))
    segments: list[RegularPolygon] = []
    centres: list[tuple[float, float]] = []
    h = f / 2.0
    for k, (q, r) in enumerate(cells):
        if k in drop:
            continue
        if g == 0.0:
            X = np.array([2 * q + r + dx for dx, _ in offsets], dtype=np.float64)
            Y = np.array([3 * r + dy for _, dy in offsets], dtype=np.float64)
            x, y = world(h * X, (radius / 2.0) * Y)
            (ucx,), (ucy,) = world(np.array([h * (2 * q + r)]), np.array([(radius / 2.0) * (3 * r)]))
        else:
            lx, ly = pitch * (q + r / 2.0), pitch * r * math.sqrt(3.0) / 2.0
            t = math.pi / 6 + np.arange(6) * (math.pi / 3)
            x, y = world(lx + radius * np.cos(t), ly + radius * np.sin(t))
            (ucx,), (ucy,) = world(np.array([lx]), np.array([ly]))
        segments.append(RegularPolygon._with_vertices(float(ucx), float(ucy), radius, 6, a + math.pi / 6, x, y, None))
        centres.append((float(ucx), float(ucy)))
    return segments, np.array(centres, dtype=np.float64).reshape(-1, 2)


def spiders(
    n: int, width: float, inner: float, outer: float, *, angle: float = 0.0, centre: tuple[float, float] = (0.0, 0.0)
) -> list[Band]:
    """n Band spiders of the given width from radius `inner` to `outer` about `centre`, the first along `angle` (radians)."""
    func = "spiders"
    count = _args.index(func, "n", n)
    w = _args.real(func, "width", width, finite=True, nonnegative=True)
    r0 = _args.real(func, "inner", inner, finite=True, nonnegative=True)
    r1 = _args.real(func, "outer", outer, finite=True, nonnegative=True)
    a = _args.real(func, "angle", angle, finite=True)
    cu, cv = (_args.real(func, f"centre[{k}]", c, finite=True) for k, c in enumerate(centre))
    out = []
    for k in range(count):
        t = a + 2.0 * math.pi * k / count
        c, s = math.cos(t), math.sin(t)
        out.append(Band(cu + r0 * c, cv + r0 * s, cu + r1 * c, cv + r1 * s, w))
    return out


# ---------------------------------------------------------------------------
# Coverage per segment


def _check_segments(func: str, segments: object, within: object) -> list[Shape]:
    if isinstance(segments, Shape) or not isinstance(segments, Sequence):
        raise TypeError(f"{func}(): segments must be a sequence of shapes, not {type(segments).__name__}")
    for k, s in enumerate(segments):
        if not isinstance(s, Shape):
            raise TypeError(f"{func}(): segments[{k}] must be a fenwok shape, not {type(s).__name__}")
    if within is not None and not isinstance(within, Shape):
        raise TypeError(f"{func}(): within must be a fenwok shape or None, not {type(within).__name__}")
    return list(segments)


def _combined(seg: Shape, within: Shape | None) -> Shape:
    return seg if within is None else seg & within


def _rows(sparse: Any, data: npt.ArrayLike, indices: npt.ArrayLike, indptr: npt.ArrayLike, shape: tuple[int, int]) -> csr_array:
    """The rows as a csr_array that knows it is canonical (each row's pixels ascending, none twice), as they are built."""
    S = sparse.csr_array((data, indices, indptr), shape=shape)
    S.has_canonical_format = True
    return S


def grid_windows(affine: tuple[float, float, float, float, float, float], shape: tuple[int, int], boxes: npt.NDArray[np.float64]) -> npt.NDArray[np.int64]:
    """For each box (umin, vmin, umax, vmax) of the world frame, the window of an affine grid that holds every pixel meeting it.

    A (K, 4) int64 array of rows i0, i1, j0, j1: rows i0 .. i1 - 1 and
    columns j0 .. j1 - 1, clipped to the grid; an empty box gets an empty
    window, an unbounded one (or any box on a singular grid) the whole grid.
    The box's corners are carried into the pixel frame (pixel (i, j)
    centred at x = j, y = i) and widened by a pixel on every side, more
    than the half pixel of a pixel's reach and the roundings of the carry.
    """
    ny, nx = shape
    u0, v0, a, b, c, d = affine
    det = a * d - b * c
    windows = np.zeros((len(boxes), 4), dtype=np.int64)
    empty = (boxes[:, 2] < boxes[:, 0]) | (boxes[:, 3] < boxes[:, 1])
    singular = not (math.isfinite(det) and det != 0.0)
    whole = ~empty & (~np.isfinite(boxes).all(axis=1) | singular)
    windows[whole] = (0, ny, 0, nx)
    part = ~empty & ~whole
    if part.any():
        du = boxes[part][:, [0, 2, 2, 0]] - u0
        dv = boxes[part][:, [1, 1, 3, 3]] - v0
        px, py = (d * du - b * dv) / det, (a * dv - c * du) / det
        j0 = np.clip(np.floor(px.min(axis=1)) - 1, 0, nx)
        j1 = np.clip(np.ceil(px.max(axis=1)) + 2, 0, nx)
        i0 = np.clip(np.floor(py.min(axis=1)) - 1, 0, ny)
        i1 = np.clip(np.ceil(py.max(axis=1)) + 2, 0, ny)
        windows[part] = np.stack([i0, i1, j0, j1], axis=1).astype(np.int64)
    return windows


def segment_coverage_grid(grid: PixelGrid, segments: Sequence[Shape], within: Shape | None, workers: int | None) -> csr_array:
    """PixelGrid.segment_coverage (see there)."""
    from fenwok._coverage import coverage

    func = "PixelGrid.segment_coverage"
    sparse = _scipy_sparse()
    segs = _check_segments(func, segments, within)
    ny, nx = grid.shape
    npix = ny * nx
    if not segs:
        return sparse.csr_array((len(segs), npix), dtype=np.float64)
    if grid._affine is None:
        return segment_coverage(segs, grid.u, grid.v, grid.dudx, grid.dudy, grid.dvdx, grid.dvdy, within=within, workers=workers)
    a, b, c, d = grid._affine[2:]
    box_w = within.bounds if within is not None else (-math.inf, -math.inf, math.inf, math.inf)
    boxes = np.array([s.bounds for s in segs], dtype=np.float64).reshape(-1, 4)
    boxes[:, :2] = np.maximum(boxes[:, :2], box_w[:2])
    boxes[:, 2:] = np.minimum(boxes[:, 2:], box_w[2:])
    windows = grid_windows(grid._affine, grid.shape, boxes)
    # The core composes seg & within itself for segments of one primitive
    # each that within does not hold too (as program() would make it); any
    # other shape comes whole. A lone disk or ellipse takes its own kernel,
    # as coverage() does.
    from fenwok.shapes import Disk, Ellipse, Primitive, _Intersection, primitives

    shapes = [_combined(s, within) for s in segs]
    direct = [k for k, s in enumerate(shapes) if isinstance(s, (Disk, Ellipse))]
    direct_set = set(direct)
    windows_core = windows.copy()
    windows_core[direct] = 0
    keys = {p._key() for p in primitives(within)} if within is not None else set()
    fast = within is not None and all(isinstance(s, Primitive) and s._key() not in keys for s in segs)
    if fast and within is not None:
        result = _core.segment_coverage_grid(
            [program(s) for s in segs], program(within), isinstance(within, _Intersection), windows_core, *grid._affine, ny, nx, resolve(workers)
        )
    else:
        result = _core.segment_coverage_grid([program(s) for s in shapes], None, False, windows_core, *grid._affine, ny, nx, resolve(workers))
    if type(result) is int:  # the arguments were built above
        raise AssertionError(f"{func}(): the core refused the checked argument {result}")
    indptr, indices, data = result
    if direct:
        # Splice the rows of the shapes computed by their own kernels in.
        parts_i: list[npt.NDArray[np.int64]] = []
        parts_d: list[npt.NDArray[np.float64]] = []
        counts = np.diff(indptr)
        for k in range(len(segs)):
            if k in direct_set:
                i0, i1, j0, j1 = (int(x) for x in windows[k])
                if i0 < i1 and j0 < j1:
                    # The window's centres as the grid's u and v hold them,
                    # u0 + dudx x + dudy y element by element, without the
                    # whole grid's arrays.
                    x = np.arange(j0, j1, dtype=np.float64)[None, :]
                    y = np.arange(i0, i1, dtype=np.float64)[:, None]
                    u, v = grid._affine[0] + a * x + b * y, grid._affine[1] + c * x + d * y
                    frac = coverage(shapes[k], u, v, a, b, c, d, workers=workers)
                    ii, jj = np.nonzero(frac)
                    parts_i.append(((ii + i0) * nx + (jj + j0)).astype(np.int64))
                    parts_d.append(frac[ii, jj])
                    counts[k] = ii.size
                    continue
            parts_i.append(indices[indptr[k] : indptr[k + 1]])
            parts_d.append(data[indptr[k] : indptr[k + 1]])
        indices, data = np.concatenate(parts_i), np.concatenate(parts_d)
        indptr = np.concatenate([[0], np.cumsum(counts)]).astype(np.int64)
    return _rows(sparse, data, indices, indptr, (len(segs), npix))


def segment_coverage(
    segments: Sequence[Shape],
    u: npt.ArrayLike,
    v: npt.ArrayLike,
    dudx: npt.ArrayLike,
    dudy: npt.ArrayLike,
    dvdx: npt.ArrayLike,
    dvdy: npt.ArrayLike,
    *,
    within: Shape | None = None,
    workers: int | None = None,
) -> csr_array:
    """For every segment, the exact fraction of each pixel inside ``segments[k] & within`` (or ``segments[k]``).

    Returns a `scipy.sparse.csr_array` of shape (len(segments), number of
    pixels), pixels in the row-major order of the broadcast inputs. Row k
    stores only the pixels it does not leave at 0, each with the bits of
    ``fenwok.coverage(segments[k] & within, ...)`` there; segments may
    overlap (each row is its own segment's coverage). No dense (segments x
    pixels) array is built: only the pixels near a segment are computed.
    """
    func = "segment_coverage"
    sparse = _scipy_sparse()
    segs = _check_segments(func, segments, within)
    arrays = [_args.real_array(func, name, x) for name, x in zip(("u", "v", "dudx", "dudy", "dvdx", "dvdy"), (u, v, dudx, dudy, dvdx, dvdy))]
    shape = _args.broadcast(func, list(zip(("u", "v", "dudx", "dudy", "dvdx", "dvdy"), arrays)))
    npix = math.prod(shape)
    flat = [np.broadcast_to(np.asarray(x, dtype=np.float64), shape).reshape(-1) for x in arrays]
    if not segs:
        return sparse.csr_array((0, npix), dtype=np.float64)
    U, V, A, B, C, D = flat
    indptr, indices, data = pixel_rows([_combined(s, within) for s in segs], U, V, A, B, C, D, workers)
    return _rows(sparse, data, indices, indptr, (len(segs), npix))


def pixel_rows(
    shapes: Sequence[Shape],
    U: FloatArray,
    V: FloatArray,
    A: FloatArray,
    B: FloatArray,
    C: FloatArray,
    D: FloatArray,
    workers: int | None,
) -> tuple[npt.NDArray[np.int64], npt.NDArray[np.int64], FloatArray]:
    """Each shape's coverage on pixels of their own (flat arrays), computed only on the pixels near it: CSR rows (indptr, indices, data).

    A pixel is a candidate for a shape where its box (the centre +- half
    the sums of its Jacobian's rows) meets the shape's bounds; the others
    get 0 from coverage anyway. Row k keeps the candidates whose fraction
    is not 0, in ascending pixel order, with the bits of
    ``coverage(shapes[k], ...)`` there.
    """
    from fenwok._coverage import coverage

    npix = U.size
    hu, hv = 0.5 * (np.abs(A) + np.abs(B)), 0.5 * (np.abs(C) + np.abs(D))
    finite = np.isfinite(U) & np.isfinite(V) & np.isfinite(hu) & np.isfinite(hv)
    order = np.argsort(np.where(finite, U, np.inf), kind="stable")
    us = U[order]
    reach = float(np.max(hu[finite])) if finite.any() else 0.0
    indptr = [0]
    indices: list[npt.NDArray[np.int64]] = []
    data: list[npt.NDArray[np.float64]] = []
    for shape_k in shapes:
        u0, v0, u1, v1 = shape_k.bounds
        if u1 < u0 or v1 < v0:
            indptr.append(indptr[-1])
            continue
        lo, hi = np.searchsorted(us, [u0 - reach, u1 + reach], side="left")[0], np.searchsorted(us, u1 + reach, side="right")
        cand = order[lo:hi]
        cand = cand[(V[cand] + hv[cand] >= v0) & (V[cand] - hv[cand] <= v1) & (U[cand] + hu[cand] >= u0) & (U[cand] - hu[cand] <= u1)]
        if not math.isfinite(u0) or not math.isfinite(v0) or not math.isfinite(u1) or not math.isfinite(v1):
            cand = np.arange(npix)
        cand = np.sort(cand)
        frac = coverage(shape_k, U[cand], V[cand], A[cand], B[cand], C[cand], D[cand], workers=workers)
        keep = frac != 0.0
        indices.append(cand[keep].astype(np.int64))
        data.append(frac[keep])
        indptr.append(indptr[-1] + int(keep.sum()))
    return (
        np.array(indptr, dtype=np.int64),
        np.concatenate(indices) if indices else np.empty(0, dtype=np.int64),
        np.concatenate(data) if data else np.empty(0),
    )


# ---------------------------------------------------------------------------
# Zernike polynomials and the phase


def noll_index(j: int) -> tuple[int, int]:
    """The radial order n and azimuthal frequency m (signed: m < 0 for sin terms) of Noll's index j >= 1."""
    if j < 1:
        raise ValueError(f"noll_index(): j must be at least 1, not {j}")
    n = 0
    while (n + 1) * (n + 2) // 2 < j:
        n += 1
    k = j - n * (n + 1) // 2 - 1  # position within order n, 0 .. n
    # m takes the values n%2, n%2 + 2, ... each twice (but 0 once), in Noll's order.
    ms = [m for m in range(n % 2, n + 1, 2) for _ in ((0,) if m == 0 else (0, 1))]
    m = ms[k]
    if m != 0 and j % 2 == 1:
        m = -m  # odd j: sin
    return n, m


def zernike(j: int, x: npt.ArrayLike, y: npt.ArrayLike) -> FloatArray:
    """Noll's Zernike polynomial Z_j at (x, y) of the unit disk, normalised so that its mean square there is 1.

    Z_j = sqrt(n + 1) R_n^0 for m = 0, sqrt(2 (n + 1)) R_n^|m| cos(m theta)
    for even j and sin(|m| theta) for odd j, with the radial polynomial
    R_n^m(rho) = sum_s (-1)^s (n - s)! / (s! ((n + m)/2 - s)! ((n - m)/2 - s)!) rho^(n - 2s).
    """
    n, m = noll_index(operator.index(j))
    X, Y = np.asarray(x, dtype=np.float64), np.asarray(y, dtype=np.float64)
    rho2 = X * X + Y * Y
    am = abs(m)
    radial = np.zeros(np.broadcast(X, Y).shape)
    for s in range((n - am) // 2 + 1):
        coef = (-1) ** s * math.factorial(n - s) / (math.factorial(s) * math.factorial((n + am) // 2 - s) * math.factorial((n - am) // 2 - s))
        radial = radial + coef * rho2 ** ((n - am) // 2 - s)
    # rho^|m| cos(|m| theta) and sin from (x + i y)^|m|.
    z = (X + 1j * Y) ** am
    if m == 0:
        return np.asarray(math.sqrt(n + 1) * radial, dtype=np.float64)
    ang = z.real if m > 0 else z.imag
    return np.asarray(math.sqrt(2 * (n + 1)) * radial * ang, dtype=np.float64)


def segment_phase(
    grid: PixelGrid,
    S: csr_array,
    centres: npt.ArrayLike,
    radius: npt.ArrayLike,
    coefficients: npt.ArrayLike,
    *,
    basis: str = "zernike",
) -> FloatArray:
    """PixelGrid.segment_phase (see there)."""
    func = "PixelGrid.segment_phase"
    if basis != "zernike":
        raise ValueError(f"{func}(): basis must be 'zernike', not {basis!r}")
    sparse = _scipy_sparse()
    if not sparse.issparse(S) or S.ndim != 2:
        raise TypeError(f"{func}(): S must be a sparse matrix from segment_coverage, not {type(S).__name__}")
    K, npix = S.shape
    ny, nx = grid.shape
    if npix != ny * nx:
        raise ValueError(f"{func}(): S has {npix} columns, the grid {ny * nx} pixels")
    c = _args.real_array(func, "centres", centres).astype(np.float64)
    if c.shape != (K, 2):
        raise ValueError(f"{func}(): centres must have shape ({K}, 2), not {c.shape}")
    r_given = _args.real_array(func, "radius", radius).astype(np.float64)
    if r_given.shape not in ((), (K,)):
        raise ValueError(f"{func}(): radius must be one number or one per segment ({K}), not of shape {r_given.shape}")
    r = np.broadcast_to(r_given, (K,))
    if not (np.isfinite(r).all() and (r > 0).all()):
        raise ValueError(f"{func}(): radius must be finite and positive")
    coef = _args.real_array(func, "coefficients", coefficients).astype(np.float64)
    if coef.ndim != 2 or coef.shape[0] != K or coef.shape[1] < 1:
        raise ValueError(f"{func}(): coefficients must have shape ({K}, J) with J >= 1, not {coef.shape}")
    csr = S if isinstance(S, sparse.csr_array) else sparse.csr_array(S)
    if not csr.has_canonical_format:  # known for segment_coverage's rows; checked for others
        csr = csr.copy()
        csr.sum_duplicates()
    # Sum_j c[k, j] Z_(j+1) as one polynomial in x, y per segment.
    terms = [zernike_monomials(j + 1) for j in range(coef.shape[1])]
    monomials = sorted({m for t in terms for m in t})
    basis_matrix = np.zeros((coef.shape[1], len(monomials)))
    for j, t in enumerate(terms):
        for m, value in t.items():
            basis_matrix[j, monomials.index(m)] = value
    poly = np.ascontiguousarray(coef @ basis_matrix)
    ex = np.array([m[0] for m in monomials], dtype=np.int64)
    ey = np.array([m[1] for m in monomials], dtype=np.int64)
    affine = grid._affine
    u: FloatArray | None = None
    v: FloatArray | None = None
    if affine is None:
        u, v = np.ascontiguousarray(grid.u.reshape(-1)), np.ascontiguousarray(grid.v.reshape(-1))
    phase = _core.segment_phase(
        np.ascontiguousarray(csr.indptr, dtype=np.int64), np.ascontiguousarray(csr.indices, dtype=np.int64),
        np.ascontiguousarray(csr.data, dtype=np.float64), poly, ex, ey, np.ascontiguousarray(c), np.ascontiguousarray(1.0 / r),
        affine, u, v, ny, nx,
    )
    if type(phase) is int:  # the arguments were checked above
        raise AssertionError(f"{func}(): the core refused the checked argument {phase}")
    return np.asarray(phase).reshape(grid.shape)


def zernike_monomials(j: int) -> dict[tuple[int, int], float]:
    """Noll's Z_j as a polynomial in x and y: {(a, b): coefficient of x^a y^b}.

    rho^2 = x^2 + y^2 and rho^|m| e^(i |m| theta) = (x + i y)^|m|, so
    Z_j = N sum_s c_s (x^2 + y^2)^((n - |m|)/2 - s) Re or Im (x + i y)^|m|,
    expanded by the binomial theorem.
    """
    n, m = noll_index(j)
    am = abs(m)
    norm = math.sqrt(n + 1) if m == 0 else math.sqrt(2 * (n + 1))
    # (x + i y)^|m| = sum_k C(|m|, k) x^(|m| - k) (i y)^k: its real part has even k, its imaginary part odd k.
    angular: dict[tuple[int, int], float] = {}
    for k in range(am + 1):
        if (m >= 0) == (k % 2 == 0):
            sign = (-1) ** (k // 2)
            angular[(am - k, k)] = angular.get((am - k, k), 0.0) + sign * math.comb(am, k)
    out: dict[tuple[int, int], float] = {}
    for s_ in range((n - am) // 2 + 1):
        c = (-1) ** s_ * math.factorial(n - s_) / (
            math.factorial(s_) * math.factorial((n + am) // 2 - s_) * math.factorial((n - am) // 2 - s_)
        )
        p = (n - am) // 2 - s_
        # (x^2 + y^2)^p = sum_q C(p, q) x^(2q) y^(2(p - q))
        for q in range(p + 1):
            for (a, b), value in angular.items():
                key = (a + 2 * q, b + 2 * (p - q))
                out[key] = out.get(key, 0.0) + norm * c * math.comb(p, q) * value
    return {k: v for k, v in out.items() if v != 0.0}
