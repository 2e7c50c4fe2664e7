"""Grids from mappings and WCSs: affine mappings bit for bit, the derivatives within their documented error, areas within the model's.

The errors are those derived in fenwok.mapping: the five-point differences
at one pixel err by M5/30 + (3/2 eps_f + 6 * 2^-53) F (0 truncation for
polynomials of degree 4 or less), and a disk's fractions times |det J| add
up to its area within the parallelogram model's bound (tests/model_bound.py).
from_wcs is checked against astropy's all_pix2world, through WCSLIB's own
inverse projection (s2p), an independent route.
"""

import math

import numpy as np
import pytest

import fenwok
from fenwok import Disk, PixelGrid
from model_bound import model_bound
from raw import bits

EPS = 2.0**-53

# shape, origin, jacobian: coefficients exact in binary, mirrored, sheared,
# one row, one column, a single pixel.
AFFINE = [
    ((6, 9), (0.5, -3.0), ((0.25, 0.125), (2.0, -1.0))),
    ((17, 5), (-1024.0, 96.5), ((-0.75, 0.0), (0.0, 0.5))),
    ((1, 12), (3.0, 1.0), ((1.0, 0.5), (0.25, 1.0))),
    ((12, 1), (3.0, 1.0), ((1.0, 0.5), (0.25, 1.0))),
    ((1, 1), (7.0, -7.0), ((1.5, -0.5), (0.5, 1.5))),
]


def same_grid(a, b):
    assert a._affine == b._affine
    for k in ("x", "y", "u", "v", "dudx", "dudy", "dvdx", "dvdy"):
        assert np.array_equal(bits(getattr(a, k)), bits(getattr(b, k))), k


@pytest.mark.parametrize("shape, origin, jac", AFFINE)
def test_affine_mappings_give_the_affine_grid_bit_for_bit(shape, origin, jac):
    (a, b), (c, d) = jac
    u0, v0 = origin
    want = PixelGrid(shape, origin, jac)
    # The mapping in another order of operations: exact, so the same values.
    got = PixelGrid.from_mapping(shape, lambda x, y: ((u0 + b * y) + a * x, d * y + (c * x + v0)))
    same_grid(got, want)
    jacobian = lambda x, y: (np.full_like(x, a), np.full_like(x, b), np.full_like(x, c), np.full_like(x, d))  # noqa: E731
    same_grid(PixelGrid.from_mapping(shape, lambda x, y: (u0 + a * x + b * y, v0 + c * x + d * y), jacobian=jacobian), want)


def test_near_affine_mappings_within_the_tolerance_only():
    shape = (30, 40)
    scale = 40 * 1.0 + 1000.0  # the coordinate scale of u: max |u| and the span
    for bump, affine in ((2.0**-47 * scale, True), (2.0**-40 * scale, False)):
        grid = PixelGrid.from_mapping(shape, lambda x, y: (1000.0 + x + bump * np.sin(x * y), y))
        assert (grid._affine is not None) is affine, bump
    # A bend between the samples is not seen by the samples, on either path:
    # the grid depends on the mapping only through them.
    assert PixelGrid.from_mapping(shape, lambda x, y: (x + 0.01 * np.sin(np.pi * x), y))._affine is not None


def polynomial(x, y):
    """A mapping of degree 5 with its analytic Jacobian: the x^5 term's fifth derivative is 120 * 2e-12."""
    u = 3.0 + 0.9 * x + 0.2 * y + 1e-3 * x * x - 2e-4 * x * y + 1e-6 * y**3 + 2e-12 * x**5
    v = -2.0 - 0.1 * x + 1.1 * y + 3e-4 * y * y + 2e-7 * x**3 - 1e-9 * x * y**3
    dudx = 0.9 + 2e-3 * x - 2e-4 * y + 1e-11 * x**4
    dudy = 0.2 - 2e-4 * x + 3e-6 * y * y
    dvdx = -0.1 + 6e-7 * x * x - 1e-9 * y**3
    dvdy = 1.1 + 6e-4 * y - 3e-9 * x * y * y
    return (u, v), (dudx, dudy, dvdx, dvdy)


def test_polynomial_jacobians_within_the_documented_error():
    shape = (60, 80)
    grid = PixelGrid.from_mapping(shape, lambda x, y: polynomial(x, y)[0])
    (u, v), jac = polynomial(grid.x, grid.y)
    assert grid._affine is None
    assert np.array_equal(bits(grid.u), bits(u)) and np.array_equal(bits(grid.v), bits(v))
    # F over the samples (two pixels beyond the grid); the mapping rounds a
    # few times: eps_f = 8 eps. Truncation: only u's x^5 term, M5 = 240e-12.
    y, x = np.indices((shape[0] + 4, shape[1] + 4), dtype=np.float64) - 2
    F = {k: float(np.abs(f).max()) for k, f in zip("uv", polynomial(x, y)[0])}
    for name, got, want, f, m5 in zip(("dudx", "dudy", "dvdx", "dvdy"), (grid.dudx, grid.dudy, grid.dvdx, grid.dvdy), jac,
                                      (F["u"], F["u"], F["v"], F["v"]), (240e-12, 0.0, 0.0, 0.0)):
        bound = m5 / 30 + (1.5 * 8 * EPS + 6 * EPS) * f
        err = float(np.abs(got - want).max())
        assert err <= bound, (name, err, bound)
    # The truncation term is really there, and really that large: 4 * 2e-12 * 120 / 120.
    assert float(np.abs(grid.dudx - jac[0]).max()) > 0.5 * 240e-12 / 30


@pytest.mark.parametrize("radius", [3.5, 11.0, 24.0])
def test_disk_areas_within_the_model_error(radius):
    a, b, c = 4e-4, -3e-4, 2.5e-4  # a quadratic mapping: the model's bound is exact in form
    mapping = lambda x, y: (x + a * x * x + b * x * y, y + c * y * y - a * x * y)  # noqa: E731
    grid = PixelGrid.from_mapping((64, 72), mapping)
    frac = grid.coverage(Disk(36.3, 30.6, radius))
    err = abs(math.fsum((frac * np.abs(grid.det)).ravel()) - math.pi * radius**2)
    bound = model_bound(grid, frac)
    assert err <= bound, (err, bound)
    assert grid.disk(36.3, 30.6, radius).tolist() == frac.tolist()  # a lone disk: disk_frac's bits


def bad_mappings():
    good = lambda x, y: (x, y)  # noqa: E731
    return [
        ("one array", lambda x, y: x, None, "mapping must return 2 arrays"),
        ("three arrays", lambda x, y: (x, y, x), None, "mapping must return 2 arrays"),
        ("a row", lambda x, y: (x[0], y), None, "mapping returned an array of shape"),
        ("nan", lambda x, y: (np.where(x > 2, np.nan, x), y), None, "mapping returned a value that is not finite"),
        ("inf", lambda x, y: (x, y + np.where(x > 2, np.inf, 0)), None, "mapping returned a value that is not finite"),
        ("jacobian of two", good, lambda x, y: (x, y), "jacobian must return 4 arrays"),
        ("jacobian shape", good, lambda x, y: (x, x, x, x.T), "jacobian returned an array of shape"),
        ("jacobian nan", good, lambda x, y: (x * np.nan, x, x, x), "jacobian returned a value that is not finite"),
    ]


@pytest.mark.parametrize("name, mapping, jacobian, message", bad_mappings(), ids=[c[0] for c in bad_mappings()])
def test_bad_mappings_name_the_argument(name, mapping, jacobian, message):
    with pytest.raises(ValueError, match=message):
        PixelGrid.from_mapping((6, 5), mapping, jacobian=jacobian)


def test_bad_arguments():
    with pytest.raises(TypeError, match="mapping must be callable"):
        PixelGrid.from_mapping((3, 3), 1.0)
    with pytest.raises(TypeError, match="mapping's result"):
        PixelGrid.from_mapping((3, 3), lambda x, y: (x.astype(complex), y))
    with pytest.raises(ValueError, match="shape must be"):
        PixelGrid.from_mapping((3,), lambda x, y: (x, y))
    assert PixelGrid.from_mapping((0, 4), lambda x, y: (x, y)).shape == (0, 4)


# ---------------------------------------------------------------------------
# WCS

wcs_mod = pytest.importorskip("astropy.wcs")
from wcs_cases import tan_wcs  # noqa: E402


def intermediate(w, x, y):
    """all_pix2world at 0-based pixels, then WCSLIB's inverse projection to its intermediate coordinates (degrees)."""
    world = w.all_pix2world(np.stack([x.ravel(), y.ravel()], axis=1), 0)
    img = w.wcs.s2p(world, 1)["imgcrd"]  # origin 1: astropy offsets imgcrd by the origin
    return img[:, 0].reshape(x.shape), img[:, 1].reshape(x.shape)


@pytest.mark.parametrize("sip", [False, True])
def test_from_wcs_against_all_pix2world(sip):
    w = tan_wcs(float(sip))
    grid = PixelGrid.from_wcs(w, (90, 120))
    u, v = intermediate(w, grid.x, grid.y)
    assert float(np.abs(grid.u - u).max()) <= 1e-12 and float(np.abs(grid.v - v).max()) <= 1e-12
    assert (grid._affine is None) == sip  # without distortion the affine grid
    if sip:
        # The Jacobian against central differences of all_pix2world itself
        # at 1/16 pixel: their truncation h^2 f''' / 6, with f''' up to
        # 1.2e-6 |J| from the SIP's cubic terms, is 4e-11 |J|, their
        # rounding that of its world coordinates (a few ulps of up to 360
        # degrees, through all_pix2world and s2p) over 2h.
        h = 2.0**-4
        tol = 1e-9 * 2.6e-4 + 8 * EPS * 360 / (2 * h)
        for name, axis in (("dudx", "x"), ("dvdy", "y")):
            dx, dy = (h, 0.0) if axis == "x" else (0.0, h)
            up = intermediate(w, grid.x + dx, grid.y + dy)
            down = intermediate(w, grid.x - dx, grid.y - dy)
            k = 0 if name[1] == "u" else 1
            fd = (up[k] - down[k]) / (2 * h)
            assert float(np.abs(getattr(grid, name) - fd).max()) <= tol, name


def test_from_wcs_errors():
    with pytest.raises(TypeError, match="wcs must be an astropy.wcs.WCS"):
        PixelGrid.from_wcs("RA---TAN")
    with pytest.raises(ValueError, match="shape is needed"):
        PixelGrid.from_wcs(tan_wcs())
    w3 = wcs_mod.WCS(naxis=3)
    with pytest.raises(ValueError, match="2 axes"):
        PixelGrid.from_wcs(w3, (4, 4))
    lin = wcs_mod.WCS(naxis=2)
    with pytest.raises(ValueError, match="celestial"):
        PixelGrid.from_wcs(lin, (4, 4))
    w = tan_wcs()
    w.pixel_shape = (30, 20)  # NAXIS1, NAXIS2: 20 rows of 30
    assert PixelGrid.from_wcs(w).shape == (20, 30)
