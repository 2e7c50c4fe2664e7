"""Shapes from astropy regions: pixel regions in the pixel frame, sky regions in a WCS's projection plane.

`fenwok.from_region(region, wcs=None)` returns the fenwok shape
(`fenwok.shapes`) of a region of the `regions` package:

============================  ================================================
``CirclePixelRegion``         a `Disk`
``EllipsePixelRegion``        an `Ellipse` (semi-axes width/2 and height/2,
                              `angle` counter-clockwise from the x axis)
``RectanglePixelRegion``      a `Polygon` of its four corners
``PolygonPixelRegion``        a `Polygon` of its vertices
``CircleAnnulusPixelRegion``  the outer `Disk` less the inner one
``CircleSkyRegion``           the small circle on the sphere, an `Ellipse`
``EllipseSkyRegion``          an `Ellipse`
``CircleAnnulusSkyRegion``    the outer small circle less the inner one
``PolygonSkyRegion``          a `Polygon`, vertex by vertex
compound regions              ``|``, ``&`` and ``^`` of their two operands'
                              shapes, as the regions combine them
============================  ================================================

Any other region is a TypeError naming its type.

Frames. A pixel region lives in the pixel frame: x = column, y = row, the
centre of pixel (i, j) at (j, i), as `regions` and fenwok both count. So
without `wcs` its shape is for ``PixelGrid(image.shape)``, whose pixel
(i, j) is the unit square about (j, i): its coverage there is the region's
exact mask (``to_mask(mode="exact")``). With `wcs` the shape is carried into
the frame of ``PixelGrid.from_wcs(wcs)``, the WCS's intermediate world
coordinates in degrees, so that one grid serves pixel and sky regions
alike: by the WCS's linear transformation, an affine map, under which a
disk becomes an ellipse and a polygon's vertices go one by one, exactly up
to rounding. A WCS with distortions (SIP, lookup tables, TPV) bends a pixel
region into no such shape: that is a ValueError; use the pixel-frame shape
on ``PixelGrid(image.shape)``, whose pixels are the same pixels.

A sky region needs `wcs` (ValueError without) and lands in its projection
plane, in degrees, for a gnomonic (TAN) WCS, the plane of
``PixelGrid.from_wcs(wcs)`` (ValueError for another projection). The
region's coordinates are first transformed into the WCS's celestial frame.

* A polygon's vertices are projected one by one by the WCS itself (its
  ``s2p``); the gnomonic projection carries great circles onto straight
  lines, so its edges, the shortest arcs between the vertices, are exact.
* A circle is the small circle of points within `radius` of its centre: a
  circular cone through the sphere's centre, which the gnomonic projection
  cuts into an exact ellipse (for a circle that stays within 90 degrees of
  CRVAL; else ValueError). Seen from its own centre C (the gnomonic
  projection about C) the small circle is the disk of radius tan(radius);
  the projection about CRVAL T sees the plane tangent at C through the
  central projection between the two planes, the homography
  w - p0 = M xi / (1 + g . xi), with p0 the image of C, xi the point of C's
  plane and, with c_t = C . T and the plane's unit vectors e1, e2 at C and
  E, N at T, M's columns (c_t (e_k . E) - (C . E)(e_k . T),
  c_t (e_k . N) - (C . N)(e_k . T)) / c_t^2 and g_k = (e_k . T) / c_t. The
  ellipse xi' Q xi <= 1 then becomes, in m = M^-1 (w - p0),
  m' (Q - g g') m + 2 g . m <= 1, an ellipse of centre
  m0 = -(Q - g g')^-1 g and shape (Q - g g') / (1 + g' (Q - g g')^-1 g).
  Every quantity is a small offset formed as one (no difference of nearly
  equal terms: a 1" circle 1 degree from CRVAL keeps its 16 digits), so
  centre, semi-axes and angle come out within a few units of 2^-53 of the
  circle's own size and of its offset from CRVAL: the error of the plane's
  coordinates themselves.
* An ellipse is the same with the ellipse of semi-axes tan(width/2) and
  tan(height/2) in its centre's own tangent plane (the sky ellipse of that
  gnomonic projection; it differs from other definitions by the cube of its
  size in radians), its width axis at position angle 90 degrees + angle
  (regions' convention: counter-clockwise from the longitude axis on an
  image with north up and east left).

`regions` is an optional dependency (the extra ``fenwok[regions]``; the
sky regions need astropy, ``fenwok[astropy]``).
"""

from __future__ import annotations

import math
import operator
from typing import Any

import numpy as np
import numpy.typing as npt

from fenwok.shapes import Disk, Ellipse, Polygon, Shape

__all__ = ["from_region"]

FUNC = "from_region"
_DEG = 180.0 / math.pi


def _regions() -> Any:
    try:
        import regions
    except ImportError:
        raise ImportError("from_region needs the regions package: install the extra fenwok[regions] (or Debian's python3-regions)") from None
    return regions


def from_region(region: Any, wcs: Any = None) -> Shape:
    """The fenwok shape of a `regions` region: in the pixel frame, or with `wcs` in its projection plane (see `fenwok.regions`)."""
    rg = _regions()
    if isinstance(region, rg.PixelRegion):
        carry = None if wcs is None else _linear(wcs)
        return _pixel(rg, region, carry)
    if isinstance(region, rg.SkyRegion):
        if wcs is None:
            raise ValueError(f"{FUNC}(): a sky region ({type(region).__name__}) needs a wcs to carry it into a grid's frame")
        return _sky(rg, region, _Plane(wcs))
    raise TypeError(f"{FUNC}(): region must be a regions PixelRegion or SkyRegion, not {type(region).__name__}")


_OPERATORS = {operator.or_: operator.or_, operator.and_: operator.and_, operator.xor: operator.xor}


def _compound(region: Any, make: Any) -> Shape:
    op = _OPERATORS.get(region.operator)
    if op is None:
        raise TypeError(f"{FUNC}(): the compound region's operator {region.operator!r} is not handled (|, & and ^ are)")
    shape: Shape = op(make(region.region1), make(region.region2))
    return shape


def _quantity(value: Any, unit: str) -> float:
    """A plain number, or an astropy Quantity in `unit`."""
    to = getattr(value, "to_value", None)
    return float(to(unit)) if to is not None else float(value)


# ---------------------------------------------------------------------------
# Pixel regions

Affine = tuple[npt.NDArray[np.float64], npt.NDArray[np.float64]]


def _linear(wcs: Any) -> Affine:
    """The WCS's linear map from 0-based pixels to intermediate world degrees (lng, lat): (A, t) with w = A p + t."""
    from fenwok.mapping import celestial_axes

    lng, lat = celestial_axes(FUNC, wcs)
    distorted = wcs.has_distortion or any(len(c) > 8 and c[8:].strip("-") for c in wcs.wcs.ctype)
    if distorted:
        raise ValueError(
            f"{FUNC}(): the WCS has distortions ({list(wcs.wcs.ctype)}), which bend a pixel region: use the "
            "pixel-frame shape (wcs=None) on PixelGrid(image.shape)"
        )
    m = np.diag(wcs.wcs.get_cdelt()) @ wcs.wcs.get_pc()
    A = np.ascontiguousarray(m[[lng, lat]], dtype=np.float64)
    # WCSLIB's pixels are 1-based: w = A (p + 1 - crpix).
    t = -(A @ (np.asarray(wcs.wcs.crpix, dtype=np.float64) - 1.0))
    return A, t


def _point(carry: Affine | None, x: float, y: float) -> tuple[float, float]:
    if carry is None:
        return x, y
    A, t = carry
    return float(A[0, 0] * x + A[0, 1] * y + t[0]), float(A[1, 0] * x + A[1, 1] * y + t[1])


def _ellipse(carry: Affine | None, x: float, y: float, a: float, b: float, angle: float) -> Shape:
    """The ellipse (a disk where a == b and nothing carries it), carried by the affine map."""
    if carry is None:
        return Disk(x, y, a) if a == b else Ellipse(x, y, a, b, angle)
    c, s = math.cos(angle), math.sin(angle)
    # The image of the unit disk under A R(angle) diag(a, b) is U S (unit disk): semi-axes S along U's columns.
    m = carry[0] @ np.array([[c * a, -s * b], [s * a, c * b]])
    u, sv, _ = np.linalg.svd(m)
    uc, vc = _point(carry, x, y)
    return Ellipse(uc, vc, float(sv[0]), float(sv[1]), math.atan2(float(u[1, 0]), float(u[0, 0])))


def _polygon(carry: Affine | None, xs: npt.ArrayLike, ys: npt.ArrayLike) -> Shape:
    px, py = np.asarray(xs, dtype=np.float64), np.asarray(ys, dtype=np.float64)
    if carry is not None:
        A, t = carry
        px, py = A[0, 0] * px + A[0, 1] * py + t[0], A[1, 0] * px + A[1, 1] * py + t[1]
    return Polygon((px, py))


def _pixel(rg: Any, region: Any, carry: Affine | None) -> Shape:
    def make(r: Any) -> Shape:
        return _pixel(rg, r, carry)

    if isinstance(region, rg.CompoundPixelRegion):
        return _compound(region, make)
    if isinstance(region, rg.CirclePixelRegion):
        x, y = float(region.center.x), float(region.center.y)
        r = float(region.radius)
        return _ellipse(carry, x, y, r, r, 0.0)
    if isinstance(region, rg.EllipsePixelRegion):
        x, y = float(region.center.x), float(region.center.y)
        return _ellipse(carry, x, y, float(region.width) / 2, float(region.height) / 2, math.radians(_quantity(region.angle, "deg")))
    if isinstance(region, rg.RectanglePixelRegion):
        x, y = float(region.center.x), float(region.center.y)
        t = math.radians(_quantity(region.angle, "deg"))
        c, s = math.cos(t), math.sin(t)
        hw, hh = float(region.width) / 2, float(region.height) / 2
        corners = [(-hw, -hh), (hw, -hh), (hw, hh), (-hw, hh)]
        return _polygon(carry, [x + c * p - s * q for p, q in corners], [y + s * p + c * q for p, q in corners])
    if isinstance(region, rg.PolygonPixelRegion):
        return _polygon(carry, np.atleast_1d(region.vertices.x), np.atleast_1d(region.vertices.y))
    if isinstance(region, rg.CircleAnnulusPixelRegion):
        x, y = float(region.center.x), float(region.center.y)
        r0, r1 = float(region.inner_radius), float(region.outer_radius)
        return _ellipse(carry, x, y, r1, r1, 0.0) - _ellipse(carry, x, y, r0, r0, 0.0)
    raise TypeError(f"{FUNC}(): the pixel region type {type(region).__name__} is not handled")


# ---------------------------------------------------------------------------
# Sky regions


def _unit(lon: float, lat: float) -> npt.NDArray[np.float64]:
    return np.array([math.cos(lat) * math.cos(lon), math.cos(lat) * math.sin(lon), math.sin(lat)])


def _east(lon: float) -> npt.NDArray[np.float64]:
    return np.array([-math.sin(lon), math.cos(lon), 0.0])


def _north(lon: float, lat: float) -> npt.NDArray[np.float64]:
    return np.array([-math.sin(lat) * math.cos(lon), -math.sin(lat) * math.sin(lon), math.cos(lat)])


class _Plane:
    """A gnomonic WCS's projection plane at CRVAL: its celestial frame, the point T and the plane's east E and north N."""

    def __init__(self, wcs: Any) -> None:
        from astropy.wcs.utils import wcs_to_celestial_frame

        from fenwok.mapping import celestial_axes

        self.lng, self.lat = celestial_axes(FUNC, wcs)
        self.wcs = wcs
        proj = wcs.wcs.ctype[self.lng][5:8]
        if proj != "TAN":
            raise ValueError(f"{FUNC}(): sky regions need a gnomonic (TAN) WCS, not the projection {proj!r}")
        self.frame = wcs_to_celestial_frame(wcs)
        lon0, lat0 = (math.radians(float(wcs.wcs.crval[k])) for k in (self.lng, self.lat))
        self.lon0, self.lat0 = lon0, lat0
        self.T, self.E, self.N = _unit(lon0, lat0), _east(lon0), _north(lon0, lat0)
        # The plane must be the WCS's own (LONPOLE 180, no projection
        # parameters): a few points about CRVAL through its s2p.
        probe_lon = np.degrees(lon0) + np.array([0.0, 1.0, -0.5])
        probe_lat = np.degrees(lat0) + np.array([0.5, -0.3, 0.2])
        probe_lat = np.clip(probe_lat, -89.0, 89.0)
        got = self.project(probe_lon, probe_lat)
        want = [self._gnomonic(math.radians(a), math.radians(b)) for a, b in zip(probe_lon, probe_lat)]
        if not np.allclose(np.stack(got, axis=1), np.array(want), rtol=0.0, atol=1e-9):
            raise ValueError(f"{FUNC}(): the WCS's projection plane is not the gnomonic plane at CRVAL (LONPOLE or PV parameters)")

    def _gnomonic(self, lon: float, lat: float) -> tuple[float, float]:
        p = _unit(lon, lat)
        t = float(p @ self.T)
        return _DEG * float(p @ self.E) / t, _DEG * float(p @ self.N) / t

    def lonlat(self, coord: Any) -> tuple[npt.NDArray[np.float64], npt.NDArray[np.float64]]:
        """A SkyCoord's longitudes and latitudes (degrees) in the WCS's frame."""
        c = coord.transform_to(self.frame)
        return np.atleast_1d(c.spherical.lon.to_value("deg")).astype(np.float64), np.atleast_1d(c.spherical.lat.to_value("deg")).astype(np.float64)

    def project(self, lon: npt.NDArray[np.float64], lat: npt.NDArray[np.float64]) -> tuple[npt.NDArray[np.float64], npt.NDArray[np.float64]]:
        """Points (degrees) through the WCS's own projection to the plane (degrees)."""
        world = np.zeros((lon.size, 2))
        world[:, self.lng], world[:, self.lat] = lon, lat
        done = self.wcs.wcs.s2p(world, 1)  # origin 1: WCSLIB's own intermediate coordinates (see mapping.wcs_plane)
        if np.any(done["stat"]):
            raise ValueError(f"{FUNC}(): a vertex of the region has no place in the WCS's projection plane")
        img = done["imgcrd"]
        return np.asarray(img[:, self.lng], dtype=np.float64), np.asarray(img[:, self.lat], dtype=np.float64)

    def cone(self, lon: float, lat: float, A: float, B: float, psi: float) -> Ellipse:
        """The image of the ellipse of semi-axes tan-lengths A, B (psi from east toward north) in the plane tangent at (lon, lat) radians."""
        C, e1, e2 = _unit(lon, lat), _east(lon), _north(lon, lat)
        ct, ce, cn = float(C @ self.T), float(C @ self.E), float(C @ self.N)
        if not ct > 0.0:
            raise ValueError(f"{FUNC}(): the region's centre lies 90 degrees or more from the WCS's reference point")
        if A == 0.0 or B == 0.0:  # radius 0: empty
            return Ellipse(_DEG * ce / ct, _DEG * cn / ct, 0.0, 0.0)
        t1, t2 = float(e1 @ self.T), float(e2 @ self.T)
        M = np.array(
            [
                [ct * float(e1 @ self.E) - ce * t1, ct * float(e2 @ self.E) - ce * t2],
                [ct * float(e1 @ self.N) - cn * t1, ct * float(e2 @ self.N) - cn * t2],
            ]
        ) / (ct * ct)
        g = np.array([t1, t2]) / ct
        c, s = math.cos(psi), math.sin(psi)
        R = np.array([[c, -s], [s, c]])
        Q = R @ np.diag([1.0 / (A * A), 1.0 / (B * B)]) @ R.T
        Bm = Q - np.outer(g, g)
        if not (Bm[0, 0] > 0.0 and np.linalg.det(Bm) > 0.0):
            raise ValueError(f"{FUNC}(): the region reaches 90 degrees from the WCS's reference point: its projection is not bounded")
        Binv_g = np.linalg.solve(Bm, g)
        kappa = 1.0 + float(g @ Binv_g)
        centre = np.array([ce, cn]) / ct + M @ (-Binv_g)
        Minv = np.linalg.inv(M)
        S = Minv.T @ Bm @ Minv / kappa
        S = 0.5 * (S + S.T)
        # Eigenvalues of the 2x2 symmetric S: the larger from the stable
        # formula, the smaller as det / larger (no cancellation).
        half_tr, d = 0.5 * (S[0, 0] + S[1, 1]), math.hypot(0.5 * (S[0, 0] - S[1, 1]), S[0, 1])
        big = half_tr + d
        small = (S[0, 0] * S[1, 1] - S[0, 1] * S[0, 1]) / big
        # The major axis: the eigenvector of the smaller eigenvalue.
        angle = 0.5 * math.atan2(-2.0 * S[0, 1], S[1, 1] - S[0, 0]) if d > 0.0 else 0.0
        return Ellipse(_DEG * float(centre[0]), _DEG * float(centre[1]), _DEG / math.sqrt(small), _DEG / math.sqrt(big), angle)


def _sky(rg: Any, region: Any, plane: _Plane) -> Shape:
    def make(r: Any) -> Shape:
        return _sky(rg, r, plane)

    if isinstance(region, rg.CompoundSkyRegion):
        return _compound(region, make)
    if isinstance(region, rg.PolygonSkyRegion):
        lon, lat = plane.lonlat(region.vertices)
        return Polygon(plane.project(lon, lat))
    if isinstance(region, (rg.CircleSkyRegion, rg.EllipseSkyRegion, rg.CircleAnnulusSkyRegion)):
        (lon,), (lat,) = plane.lonlat(region.center)
        lon_r, lat_r = math.radians(float(lon)), math.radians(float(lat))
        if isinstance(region, rg.CircleSkyRegion):
            t = math.tan(math.radians(_quantity(region.radius, "deg")))
            return plane.cone(lon_r, lat_r, t, t, 0.0)
        if isinstance(region, rg.CircleAnnulusSkyRegion):
            t0, t1 = (math.tan(math.radians(_quantity(r, "deg"))) for r in (region.inner_radius, region.outer_radius))
            return plane.cone(lon_r, lat_r, t1, t1, 0.0) - plane.cone(lon_r, lat_r, t0, t0, 0.0)
        a = math.tan(math.radians(_quantity(region.width, "deg")) / 2)
        b = math.tan(math.radians(_quantity(region.height, "deg")) / 2)
        # Width axis at position angle 90 deg + angle: (cos, -sin)(angle) in (east, north).
        return plane.cone(lon_r, lat_r, a, b, -math.radians(_quantity(region.angle, "deg")))
    raise TypeError(f"{FUNC}(): the sky region type {type(region).__name__} is not handled")
