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
    """Runs the demo; for each of its two pupils, the covered area, shape.area and the analytic area it prints."""
    assert demo.main(["demo", "--output", str(path), "--size", str(size), "--jacobian", *map(repr, jacobian)]) == 0
    text = capsys.readouterr().out
    number = r"([-+0-9.e]+)"
    found = re.findall(rf"covered area: +{number}\n +shape.area: +{number}\n +analytic area: +{number}", text)
    assert len(found) == 2, text
    # The phase panel's segment rows add up to the pupil's coverage.
    (rows,) = re.findall(rf"rows sum to the pupil's coverage within {number}", text)
    assert float(rows) <= 1e-15, text
    return [tuple(map(float, f)) for f in found]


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
def test_demo_is_exact(tmp_path, capsys, size, jacobian):
    # Both pupils are one composed shape each, drawn exactly: the covered
    # area and the shape's own area are the analytic one to 1e-12 (measured:
    # a few 1e-16), and the analytic one is shapely's, circles as polygons of
    # 8192 sides (a relative 2.5e-7 of a disk missing).
    path = tmp_path / "ap.png"
    (covered, area, exact), (p_covered, p_area, p_exact) = run_demo(capsys, path, size, jacobian)
    ap, pu = demo.aperture(size, jacobian), demo.pupil(size, jacobian)
    for c, a, e in ((covered, area, exact), (p_covered, p_area, p_exact)):
        assert c == pytest.approx(e, rel=1e-12) and a == pytest.approx(e, rel=1e-12)
    assert exact == pytest.approx(ap.analytic_area(), rel=1e-14)  # printed to 15 digits
    disk = shapely.Point(0, 0).buffer(pu.r_obs, quad_segs=2048)
    cut = shapely.union_all([disk, *(shapely.Polygon(b.vertices) for b in pu.spiders)])
    clear = shapely.union_all([shapely.Polygon(s.vertices) for s in pu.segments]).difference(cut)
    assert p_exact == pytest.approx(clear.area, rel=1e-6)
    # The obscuration bites into the inner ring, every spider crosses
    # segments and the obscuration's rim.
    assert sum(shapely.Polygon(s.vertices).intersects(disk) for s in pu.segments) == 6
    for b in pu.spiders:
        band = shapely.Polygon(b.vertices)
        assert band.intersects(disk.exterior) and sum(band.intersects(shapely.Polygon(s.vertices)) for s in pu.segments) >= 2
    with Image.open(path) as img:
        assert img.size == (3 * size, size) and img.mode == "L"
        pixels = np.asarray(img)
    assert pixels.min() == 0 and pixels.max() == 255


def test_demo_command_writes_aperture_png_into_the_current_directory(tmp_path):
    paths = {os.path.dirname(os.path.dirname(fenwok.__file__)), os.path.dirname(_fenwok.__file__)}
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(paths))
    done = subprocess.run(
        [sys.executable, "-m", "fenwok", "demo", "--size", "96"], cwd=tmp_path, env=env, capture_output=True, text=True
    )
    assert done.returncode == 0, done.stderr
    assert "covered area:" in done.stdout and "analytic area:" in done.stdout and "shape.area:" in done.stdout
    with Image.open(tmp_path / "aperture.png") as img:
        assert img.size == (288, 96)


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
