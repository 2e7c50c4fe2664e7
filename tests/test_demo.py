"""python -m fenwok demo: the picture is written and the covered areas match the analytic ones."""

import math
import os
import re
import subprocess
import sys

import numpy as np
import pytest
import shapely
from PIL import Image

import _fenwok
import fenwok
from fenwok import demo

JACOBIANS = {
    "default": demo.DEFAULT_JACOBIAN,
    "identity": (1.0, 0.0, 0.0, 1.0),
    "mirrored-sheared": (0.7, 0.4, 0.2, -1.1),
    "tiny-world-units": (2e-3, 1e-3, 5e-4, -3e-3),
}


def run_demo(capsys, path, size, jacobian):
    assert demo.main(["demo", "--output", str(path), "--size", str(size), "--jacobian", *map(repr, jacobian)]) == 0
    text = capsys.readouterr().out
    number = r"([-+0-9.e]+)"
    covered = float(re.search(rf"^covered area: +{number}", text, re.M).group(1))
    exact = float(re.search(rf"^analytic area: +{number}", text, re.M).group(1))
    rel = float(re.search(rf"^relative difference: +{number}", text, re.M).group(1))
    return covered, exact, rel


def error_bound(ap):
    """The most by which the covered area can differ from the analytic area.

    Let A = |det J| be the pixel area, fr the footprint radius (largest singular
    value of J) and h = fr*sqrt(2)/2, so that every point of a pixel lies
    within h of its centre. Pixels tile the plane, so a per-pixel error that is
    the area of the pixel's part of some fixed region sums to at most that
    region's area. The composition clip(outer - inner - vanes - cut) is the
    true clear fraction plus these errors, and clipping to [0, 1] only shrinks
    them:

    1. Rims. A pixel whose centre lies within fr of a rim of radius R gets the
       fraction under the tangent line at the rim point T nearest its centre.
       The excess is the part of the pixel between that line and the circle;
       its points are within fr + h of T along the line, and a point at
       distance s from T along the tangent lies at most sqrt(R^2 + s^2) <=
       R + s^2/(2R) from the centre. So the excesses lie in the ring
       R < r <= R + delta, delta = (fr + h)^2 / (2R), of area
       pi*(2*R*delta + delta^2). (Every other pixel gets 0 or 1 exactly.)
    2. Vanes across a rim. outer - vane subtracts the part of the vane that
       lies outside the outer disk, and inner + vane subtracts their overlap
       twice; this matters only in pixels that a rim crosses, that is within
       2h of it. So the error lies in the vane's band within 2h outside the
       outer rim and within 2h inside the inner rim.
    3. The cut is sampled on samples x samples points per pixel, in the pixel
       frame where the samples form a rectilinear grid. A sample cell that the
       outline does not cross is wholly inside or outside; a straight edge
       with pixel-frame extent (dx, dy) crosses at most (|dx| + |dy|)*s + 3
       cells of area A/s^2.
    The cut lies in the clear annulus more than 2h away from both rims and
    the vanes (checked below), so its pixels have outer = 1, inner = vanes = 0.
    """
    a, b, c, d = ap.jacobian
    area = abs(a * d - b * c)
    fr = (math.hypot(a + d, b - c) + math.hypot(a - d, b + c)) / 2
    h = fr * math.sqrt(2) / 2

    def ring(radius):
        delta = (fr + h) ** 2 / (2 * radius)
        return math.pi * (2 * radius * delta + delta * delta)

    w, r, R = ap.vane_width, ap.r_inner, ap.r_outer
    assert r - 2 * h > w / 2
    vanes = len(ap.vane_angles) * (demo.band_in_annulus(w, R, R + 2 * h) + demo.band_in_annulus(w, r - 2 * h, r))

    u0, v0 = ap.origin
    du, dv = np.array(ap.cut_u) - u0, np.array(ap.cut_v) - v0
    px, py = (d * du - b * dv) / (a * d - b * c), (a * dv - c * du) / (a * d - b * c)
    s = ap.samples
    cells = sum((abs(dx) + abs(dy)) * s + 3 for dx, dy in zip(np.roll(px, -1) - px, np.roll(py, -1) - py))
    return ring(R) + ring(r) + vanes + cells * area / s**2, h


def shapes(ap):
    """The aperture's parts as shapely geometry, circles as fine polygons."""
    disk = lambda radius: shapely.Point(0, 0).buffer(radius, quad_segs=2048)
    near, far = ap.vane_ends
    vanes = [
        shapely.affinity.rotate(shapely.box(near, -ap.vane_width / 2, far, ap.vane_width / 2), t, (0, 0), use_radians=True)
        for t in ap.vane_angles
    ]
    return disk(ap.r_outer), disk(ap.r_inner), shapely.union_all(vanes), shapely.Polygon(zip(ap.cut_u, ap.cut_v))


@pytest.mark.parametrize("jacobian", JACOBIANS.values(), ids=JACOBIANS.keys())
def test_analytic_area_agrees_with_shapely(jacobian):
    ap = demo.aperture(300, jacobian)
    outer, inner, vanes, cut = shapes(ap)
    clear = outer.difference(inner).difference(vanes).difference(cut)
    # A polygon of 8192 sides inscribed in a circle misses a relative 2.5e-7 of its area.
    assert ap.analytic_area() == pytest.approx(clear.area, rel=1e-6)


@pytest.mark.parametrize("size", [200, 515])
@pytest.mark.parametrize("jacobian", JACOBIANS.values(), ids=JACOBIANS.keys())
def test_demo_area_within_the_derived_bound(tmp_path, capsys, size, jacobian):
    path = tmp_path / "ap.png"
    covered, exact, rel = run_demo(capsys, path, size, jacobian)
    ap = demo.aperture(size, jacobian)
    bound, h = error_bound(ap)
    outer, inner, vanes, cut = shapes(ap)
    assert cut.distance(vanes) > 2 * h and shapely.Point(0, 0).distance(cut) > ap.r_inner + 2 * h
    assert max(map(math.hypot, ap.cut_u, ap.cut_v)) < ap.r_outer - 2 * h
    assert exact == pytest.approx(ap.analytic_area(), rel=1e-6)
    assert abs(covered - exact) <= bound
    assert rel == pytest.approx((covered - exact) / exact, rel=1e-2)
    # The bound is tight enough to see a lost part: the cut and each vane are
    # larger. (The actual error is 1 to 5 % of the bound at these sizes.)
    assert bound < min(cut.area, vanes.area / 4)
    with Image.open(path) as img:
        assert img.size == (2 * size, size) and img.mode == "L"
        pixels = np.asarray(img)
    assert pixels.min() == 0 and pixels.max() == 255


@pytest.mark.parametrize("jacobian", JACOBIANS.values(), ids=JACOBIANS.keys())
def test_segmented_pupil_is_exact(tmp_path, capsys, jacobian):
    # Drawn exactly: the covered area is the analytic one up to the rounding
    # of the sum, and the analytic one is shapely's area of the same pupil.
    assert demo.main(["demo", "--output", str(tmp_path / "p.png"), "--size", "240", "--jacobian", *map(repr, jacobian)]) == 0
    line = capsys.readouterr().out.splitlines()[-1]
    m = re.search(r"segmented pupil \((\d+) segments, exact\): covered ([-+0-9.e]+), analytic ([-+0-9.e]+), relative difference ([-+0-9.e]+)", line)
    assert m and int(m.group(1)) == 18
    covered, exact = float(m.group(2)), float(m.group(3))
    assert abs(float(m.group(4))) < 1e-11 and covered == pytest.approx(exact, rel=1e-11)
    pu = demo.pupil(240, jacobian)
    cut = shapely.union_all([shapely.Polygon(pu.obscuration), *map(shapely.Polygon, pu.spiders)])
    clear = shapely.union_all([shapely.Polygon(s) for s in pu.segments]).difference(cut)
    assert pu.analytic_area() == pytest.approx(clear.area, rel=1e-12)
    # The obscuration bites into the inner ring and every spider crosses segments.
    for cutter in (pu.obscuration, *pu.spiders):
        assert any(len(demo.clip_convex(seg, cutter)) >= 3 for seg in pu.segments)
    clear_frac, grid = demo.render_pupil(pu)
    assert (clear_frac * np.abs(grid.det)).sum() == pytest.approx(clear.area, rel=1e-11)


def test_demo_command_writes_aperture_png_into_the_current_directory(tmp_path):
    paths = {os.path.dirname(os.path.dirname(fenwok.__file__)), os.path.dirname(_fenwok.__file__)}
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(paths))
    done = subprocess.run(
        [sys.executable, "-m", "fenwok", "demo", "--size", "96"], cwd=tmp_path, env=env, capture_output=True, text=True
    )
    assert done.returncode == 0, done.stderr
    assert "covered area:" in done.stdout and "analytic area:" in done.stdout
    with Image.open(tmp_path / "aperture.png") as img:
        assert img.size == (192, 96)


@pytest.mark.parametrize(
    "args, text",
    [
        (["demo", "--size", "4"], "size must be at least 8"),
        (["demo", "--jacobian", "1", "2", "2", "4"], "is singular"),
        (["demo", "--jacobian", "1", "0"], "expected 4 arguments"),
        ([], "required"),
    ],
)
def test_demo_rejects_bad_options(capsys, args, text):
    with pytest.raises(SystemExit) as info:
        demo.main(args)
    assert info.value.code == 2 and text in capsys.readouterr().err
