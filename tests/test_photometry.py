"""Aperture photometry: every pixel's fraction bit for bit that of disk_frac, the sums against the image times the coverage.

With an image that is 1 at one pixel and 0 elsewhere, an aperture's sum is
exactly the fraction the kernel gives that pixel, which must be the bits of
disk_frac (ellipse_frac) there, on any affine grid and wherever the aperture
lies. The sums of a random image are compared with the image times the
coverage, summed exactly: the sum of n products rounds within n 2^-53 of
the sum of their magnitudes (the kernel adds in order), and a composed
shape's fractions may differ from coverage's by the rounding of the exact
computation, 1e-13 of a pixel.
"""

import math

import numpy as np
import pytest
from hypothesis import given
from hypothesis import strategies as st

import fenwok
from fenwok import Band, Disk, Ellipse, PixelGrid, Polygon, RegularPolygon
from raw import bits

finite = st.floats(-2.0, 2.0, allow_nan=False)


@st.composite
def affine_grid(draw):
    a, d = draw(st.floats(0.2, 3.0)), draw(st.floats(0.2, 3.0)) * draw(st.sampled_from([1.0, -1.0]))
    b, c = draw(finite) * 0.5, draw(finite) * 0.5
    if abs(a * d - b * c) < 0.05:
        b = c = 0.0
    return PixelGrid((24, 28), (draw(st.floats(-50.0, 50.0)), draw(st.floats(-50.0, 50.0))), ((a, b), (c, d)))


@pytest.mark.kernel
@given(affine_grid(), st.integers(0, 23), st.integers(0, 27), st.data())
def test_each_pixel_gets_the_fraction_of_disk_frac_bit_for_bit(grid, i, j, data):
    image = np.zeros(grid.shape)
    image[i, j] = 1.0
    u, v = float(grid.u[i, j]), float(grid.v[i, j])
    a, b, c, d = grid._affine[2:]
    scale = math.sqrt(abs(a * d - b * c))
    shapes, want = [], []
    for _ in range(12):
        du, dv = (data.draw(st.floats(-6.0, 6.0)) * scale for _ in range(2))
        r = data.draw(st.sampled_from([0.0, 0.3, 0.5, 1.0, 2.5, 7.0])) * scale * data.draw(st.floats(0.5, 1.5))
        if data.draw(st.booleans()):
            shapes.append(Disk(u + du, v + dv, r))
            want.append(fenwok.disk_frac(u, v, u + du, v + dv, r, a, b, c, d))
        else:
            q, t = data.draw(st.floats(0.1, 1.0)), data.draw(st.floats(-4.0, 4.0))
            shapes.append(Ellipse(u + du, v + dv, r, q * r, t))
            want.append(fenwok.ellipse_frac(u, v, u + du, v + dv, r, q * r, t, a, b, c, d))
    got = grid.photometry(image, shapes)
    assert np.array_equal(bits(got), bits(np.array(want, dtype=np.float64)))


def shapes_for(grid):
    """Disks and ellipses (the kernel), polygons and compositions (windows), at the edges, outside, empty."""
    u0, v0, u1, v1 = float(grid.u.min()), float(grid.v.min()), float(grid.u.max()), float(grid.v.max())
    cu, cv, s = (u0 + u1) / 2, (v0 + v1) / 2, min(u1 - u0, v1 - v0)
    return [
        Disk(cu, cv, 0.2 * s),
        Disk(u0, v1, 0.15 * s),  # on a corner: partly outside
        Disk(u1 + s, cv, 0.1 * s),  # outside
        Disk(cu, cv, 0.0),
        Ellipse(cu + 0.1 * s, cv, 0.3 * s, 0.05 * s, 0.7),
        Ellipse(cu, cv, 2 * s, 1.5 * s, 0.2),  # holds the grid
        Disk(cu, cv, 0.3 * s) - Disk(cu, cv, 0.1 * s),
        Disk(cu, cv, 0.3 * s) - Band(cu - s, cv, cu + s, cv, 0.02 * s),
        Polygon([(cu, cv), (cu + 0.3 * s, cv + 0.05 * s), (cu + 0.1 * s, cv + 0.4 * s)]),
        RegularPolygon(u0, v0, 0.2 * s, 6, 0.1),
    ]


def distorted():
    return PixelGrid.from_mapping((40, 46), lambda x, y: (0.5 * x + 2e-3 * x * y, 0.4 * y - 1e-3 * x * x + 0.1 * x))


@pytest.mark.parametrize("grid", [PixelGrid((40, 46), (-3.0, 2.0), ((0.9, 0.3), (-0.2, 1.1))), PixelGrid((33, 31)), distorted()],
                         ids=["sheared", "identity", "a Jacobian per pixel"])
def test_sums_are_the_image_times_the_coverage(grid):
    rng = np.random.default_rng(5)
    image = rng.normal(size=grid.shape)
    shapes = shapes_for(grid)
    got = grid.photometry(image, shapes)
    for k, s in enumerate(shapes):
        frac = grid.coverage(s)
        terms = (image * frac)[frac != 0]
        tol = (terms.size * 2.0**-52 + 1e-13) * float(np.abs(image).sum())
        assert abs(got[k] - math.fsum(terms)) <= tol, (k, s)
    assert grid.photometry(image, shapes[0]) == got[0]  # one shape: a float
    assert isinstance(grid.photometry(image, shapes[0]), float)


def test_pixels_outside_an_aperture_are_not_read():
    grid = PixelGrid((30, 30), (0.0, 0.0), ((1.0, 0.2), (0.0, 1.0)))
    shapes = [Disk(14.0, 13.0, 4.2), Ellipse(10.0, 10.0, 3.0, 1.0, 0.3), Polygon([(5.0, 5.0), (9.0, 5.5), (6.0, 9.0)])]
    for s, got in zip(shapes, grid.photometry(np.where(sum(grid.coverage(t) for t in shapes) > 0, 1.0, np.nan), shapes)):
        assert math.isfinite(got)


@pytest.mark.kernel
def test_every_worker_count_gives_the_same_sums():
    grid = PixelGrid((200, 210), (-1.0, -1.0), ((1.0, 0.1), (-0.1, 1.0)))
    rng = np.random.default_rng(2)
    image = rng.random(grid.shape)
    shapes = [Disk(*rng.uniform(0, 200, 2), rng.uniform(0, 9)) for _ in range(300)]
    shapes += [Ellipse(*rng.uniform(0, 200, 2), 6.0, 2.0, rng.uniform(0, 3)) for _ in range(100)]
    shapes += [RegularPolygon(*rng.uniform(0, 200, 2), 4.0, 6) for _ in range(20)]
    one = grid.photometry(image, shapes, workers=1)
    for w in (2, 3, 8):
        assert np.array_equal(bits(grid.photometry(image, shapes, workers=w)), bits(one)), w


def test_errors():
    grid = PixelGrid((5, 6))
    with pytest.raises(ValueError, match="image must have the grid's shape"):
        grid.photometry(np.zeros((6, 5)), [Disk(1, 1, 1)])
    with pytest.raises(TypeError, match="image"):
        grid.photometry(np.zeros((5, 6), dtype=complex), [Disk(1, 1, 1)])
    with pytest.raises(TypeError, match=r"shapes\[1\] must be a fenwok shape"):
        grid.photometry(np.zeros((5, 6)), [Disk(1, 1, 1), (1, 1, 1)])
    with pytest.raises(TypeError, match="shapes must be"):
        grid.photometry(np.zeros((5, 6)), 3.0)
    assert grid.photometry(np.zeros((5, 6)), []).shape == (0,)
