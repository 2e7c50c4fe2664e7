"""Shapes from astropy regions: pixel regions against regions' own exact masks, sky regions against the sphere.

Pixel regions on PixelGrid(shape) and, carried by a WCS without distortion,
on PixelGrid.from_wcs(wcs) must give regions' to_mask(mode="exact") within
1e-12. A sky circle's ellipse is checked on the sphere: points of its
boundary, taken back through WCSLIB's own projection, lie at the circle's
radius from its centre. On a SIP WCS the fractions times the pixels' areas
in the plane add up to the ellipse's area within the model's bound
(tests/model_bound.py).
"""

import math

import numpy as np
import pytest

import fenwok
from fenwok import Disk, PixelGrid
from model_bound import model_bound

rg = pytest.importorskip("regions")
wcs_mod = pytest.importorskip("astropy.wcs")
u = pytest.importorskip("astropy.units")
coords = pytest.importorskip("astropy.coordinates")

SHAPE = (60, 70)
P = rg.PixCoord

PIXEL_REGIONS = [
    ("circle", rg.CirclePixelRegion(P(30.3, 27.6), 11.7)),
    ("small circle", rg.CirclePixelRegion(P(10.5, 50.0), 0.8)),
    ("ellipse", rg.EllipsePixelRegion(P(35.2, 30.1), 30.0, 12.5, angle=33 * u.deg)),
    ("rectangle", rg.RectanglePixelRegion(P(40.0, 20.5), 21.0, 9.3, angle=-20 * u.deg)),
    ("polygon", rg.PolygonPixelRegion(P([5.2, 50.7, 44.1, 20.0], [3.3, 10.1, 50.6, 30.2]))),
    ("annulus", rg.CircleAnnulusPixelRegion(P(33.3, 29.9), 6.2, 15.4)),
    ("partly outside", rg.CirclePixelRegion(P(66.0, -2.0), 9.0)),
]


def exact_mask(region, shape=SHAPE):
    if isinstance(region, rg.CircleAnnulusPixelRegion):  # regions' annulus has no exact mask: outer less inner, exact
        outer, inner = (rg.CirclePixelRegion(region.center, r) for r in (region.outer_radius, region.inner_radius))
        return exact_mask(outer, shape) - exact_mask(inner, shape)
    return region.to_mask(mode="exact").to_image(shape)


@pytest.mark.parametrize("name, region", PIXEL_REGIONS, ids=[c[0] for c in PIXEL_REGIONS])
def test_pixel_regions_match_regions_exact_masks(name, region):
    frac = PixelGrid(SHAPE).coverage(fenwok.from_region(region))
    assert float(np.abs(frac - exact_mask(region)).max()) <= 1e-12


def test_compound_regions_combine_as_the_regions_do():
    a, b = rg.CirclePixelRegion(P(30.0, 30.0), 10.0), rg.RectanglePixelRegion(P(38.0, 30.0), 14.0, 6.0)
    sa, sb = fenwok.from_region(a), fenwok.from_region(b)
    for compound, want in ((a | b, sa | sb), (a & b, sa & sb), (a ^ b, sa ^ sb)):
        assert repr(fenwok.from_region(compound)) == repr(want)
    assert math.isclose(fenwok.from_region(a ^ b).area, sa.area + sb.area - 2 * (sa & sb).area, rel_tol=1e-12)


def tan_wcs(sip=0.0, **kw):
    """The tests' TAN WCS, centred on this image; sip 6 is strong: pixels change their size by some 10% across it."""
    from wcs_cases import tan_wcs as make

    return make(sip, crpix=(35.5, 30.25), **kw)


@pytest.mark.parametrize("name, region", PIXEL_REGIONS, ids=[c[0] for c in PIXEL_REGIONS])
def test_pixel_regions_carried_by_a_wcs_match_the_exact_masks(name, region):
    w = tan_wcs(cd=((2.0e-4, -7e-5), (8e-5, 2.1e-4)))  # rotated, sheared, not mirrored; the default one mirrors
    for wcs in (w, tan_wcs()):
        grid = PixelGrid.from_wcs(wcs, SHAPE)
        assert grid._affine is not None
        frac = grid.coverage(fenwok.from_region(region, wcs))
        assert float(np.abs(frac - exact_mask(region)).max()) <= 1e-12


def sky(lon, lat):
    return coords.SkyCoord(lon, lat, unit="deg", frame="icrs")


def separation(w, uv_u, uv_v, centre):
    """Angular distance (radians) of points of the projection plane (degrees) from `centre`, through WCSLIB's p2s."""
    A = np.diag(w.wcs.get_cdelt()) @ w.wcs.get_pc()
    pix = np.linalg.solve(A, np.stack([uv_u, uv_v])).T + np.asarray(w.wcs.crpix)
    world = w.wcs.p2s(pix, 1)["world"]
    lon, lat = np.radians(world[:, 0]), np.radians(world[:, 1])
    lon0, lat0 = math.radians(centre.ra.deg), math.radians(centre.dec.deg)
    # Vincenty's form: accurate at every distance.
    dl = lon - lon0
    num = np.hypot(np.cos(lat) * np.sin(dl), math.cos(lat0) * np.sin(lat) - math.sin(lat0) * np.cos(lat) * np.cos(dl))
    return np.arctan2(num, math.sin(lat0) * np.sin(lat) + math.cos(lat0) * np.cos(lat) * np.cos(dl))


@pytest.mark.parametrize("offset, radius", [((0.01, 0.02), 1 / 3600), ((3.0, -2.0), 0.1), ((20.0, 25.0), 5.0), ((0.0, 0.0), 30.0)])
def test_sky_circles_are_exact_small_circles(offset, radius):
    w = tan_wcs()
    centre = sky(150.0 + offset[0], 30.0 + offset[1])
    e = fenwok.from_region(rg.CircleSkyRegion(centre, radius * u.deg), w)
    t = np.linspace(0.0, 2 * np.pi, 64, endpoint=False)
    c, s = math.cos(e.angle), math.sin(e.angle)
    pu = e.uc + e.a * c * np.cos(t) - e.b * s * np.sin(t)
    pv = e.vc + e.a * s * np.cos(t) + e.b * c * np.sin(t)
    d = separation(w, pu, pv, centre)
    # Within a few ulps of the offsets from CRVAL (radians) and of the
    # radius, and of the reference's own sky coordinates (radians up to 2 pi).
    tol = 64 * 2.0**-53 * (math.radians(math.hypot(*offset)) + math.radians(radius)) + 8 * 2.0**-53 * 2 * math.pi
    assert float(np.abs(d - math.radians(radius)).max()) <= tol


def test_a_sky_circle_on_a_sip_wcs_has_its_tangent_plane_area():
    w = tan_wcs(sip=6.0)
    grid = PixelGrid.from_wcs(w, SHAPE)
    centre = w.pixel_to_world(33.0, 28.0)
    e = fenwok.from_region(rg.CircleSkyRegion(coords.SkyCoord(centre.ra, centre.dec, frame="icrs"), 20 * u.arcsec), w)
    frac = grid.coverage(e)
    assert frac[0].max() == 0 and frac[-1].max() == 0 and frac[:, 0].max() == 0 and frac[:, -1].max() == 0  # held by the grid
    got = math.fsum((frac * np.abs(grid.det)).ravel())
    err, bound = abs(got - math.pi * e.a * e.b), model_bound(grid, frac)
    assert err <= bound, (err, bound)
    # The pixel-frame mask of regions, for comparison: it follows the SIP's
    # bend only through its local scale at the centre.
    pixel = rg.CircleSkyRegion(coords.SkyCoord(centre.ra, centre.dec, frame="icrs"), 20 * u.arcsec).to_pixel(w)

    assert abs(float((exact_mask(pixel) * np.abs(grid.det)).sum()) - math.pi * e.a * e.b) > 100 * err


def test_sky_ellipses_turn_as_regions_turns_them():
    w = tan_wcs(cd=((-2.5e-4, 0.0), (0.0, 2.5e-4)))  # north up, east left: regions' convention for the angle
    grid = PixelGrid.from_wcs(w, SHAPE)
    for angle in (0.0, 30.0, 100.0):
        region = rg.EllipseSkyRegion(sky(150.001, 29.999), 20 * u.arcsec, 8 * u.arcsec, angle=angle * u.deg)
        ours = grid.coverage(fenwok.from_region(region, w))
        theirs = grid.coverage(fenwok.from_region(region.to_pixel(w), w))
        # regions goes through the local scale at the centre: a change of
        # the pixel scale across 20" (1e-9 relative) and its own rounding.
        assert float(np.abs(ours - theirs).max()) <= 1e-6, angle


def test_sky_polygons_vertex_by_vertex():
    w = tan_wcs()
    vertices = sky([150.001, 149.995, 150.003], [29.998, 30.001, 30.004])
    shape = fenwok.from_region(rg.PolygonSkyRegion(vertices), w)
    via_pixels = fenwok.from_region(rg.PolygonSkyRegion(vertices).to_pixel(w), w)
    assert np.abs(shape.vertices - via_pixels.vertices).max() <= 1e-12


def test_compound_sky_regions_and_annuli():
    w = tan_wcs()
    a = rg.CircleSkyRegion(sky(150.0, 30.0), 10 * u.arcsec)
    b = rg.CircleSkyRegion(sky(150.002, 30.0), 10 * u.arcsec)
    sa, sb = fenwok.from_region(a, w), fenwok.from_region(b, w)
    assert repr(fenwok.from_region(a & b, w)) == repr(sa & sb)
    ring = fenwok.from_region(rg.CircleAnnulusSkyRegion(sky(150.0, 30.0), 4 * u.arcsec, 10 * u.arcsec), w)
    inner = fenwok.from_region(rg.CircleSkyRegion(sky(150.0, 30.0), 4 * u.arcsec), w)
    assert repr(ring) == repr(sa - inner)


def test_errors_name_what_is_wrong():
    w = tan_wcs()
    with pytest.raises(ValueError, match="needs a wcs"):
        fenwok.from_region(rg.CircleSkyRegion(sky(150.0, 30.0), 1 * u.arcsec))
    with pytest.raises(TypeError, match="PointPixelRegion"):
        fenwok.from_region(rg.PointPixelRegion(P(1.0, 2.0)))
    with pytest.raises(TypeError, match="TextSkyRegion"):
        fenwok.from_region(rg.TextSkyRegion(sky(150.0, 30.0), "x"), w)
    with pytest.raises(TypeError, match="regions PixelRegion or SkyRegion, not Disk"):
        fenwok.from_region(Disk(0, 0, 1))
    with pytest.raises(ValueError, match="distortions"):
        fenwok.from_region(rg.CirclePixelRegion(P(3.0, 3.0), 1.0), tan_wcs(sip=6.0))
    sin = tan_wcs()
    sin.wcs.ctype = ["RA---SIN", "DEC--SIN"]
    sin.wcs.set()
    with pytest.raises(ValueError, match="gnomonic"):
        fenwok.from_region(rg.CircleSkyRegion(sky(150.0, 30.0), 1 * u.arcsec), sin)
    with pytest.raises(ValueError, match="90 degrees"):
        fenwok.from_region(rg.CircleSkyRegion(sky(150.0, 70.0), 60 * u.deg), w)
