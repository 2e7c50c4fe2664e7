"""`python -m fenwok demo`: an aperture, a segmented pupil and its phase, drawn exactly on a sheared, rotated pixel grid.

The aperture is an outer disk minus a central obscuring disk, minus four
vanes (bands from inside the obscuration to beyond the rim, so that both
rims cross them) and minus a polygonal cut in the clear annulus:

    Disk(0, 0, R) - Disk(0, 0, r) - (vane_1 | ... | vane_4) - Polygon(cut)

Beside it a segmented pupil: 18 hexagonal segments (two rings around a
missing centre one) with gaps between them, less a disk obscuration that
bites into the inner ring and three Band spiders that cross segments and
the obscuration's rim. `PixelGrid.coverage` gives the exact fraction of every
pixel inside each, however many boundaries cross it. The demo prints, for
both, the covered area (the sum of fraction * |det J|), the shape's own
`area` and the analytic area, computed here in closed form from the
geometry (circular segments, convex polygons clipped by polygons and by
disks), independently of the coverage.

The third panel is the segmented pupil's phase: every segment gets its own
piston, tip and tilt, drawn at random, evaluated in its own frame and
weighted by its exact coverage (`PixelGrid.segment_coverage`, one sparse
row per segment, and `PixelGrid.segment_phase`); the rows add up to the
pupil's coverage.
"""

from __future__ import annotations

import argparse
import math
import sys
from collections.abc import Sequence
from dataclasses import dataclass

import numpy as np

from fenwok._args import FloatArray
from fenwok.grid import PixelGrid
from fenwok.segments import hexagonal_segments
from fenwok.shapes import Band, Disk, Polygon, RegularPolygon, Shape, union

__all__ = ["Aperture", "Pupil", "aperture", "main", "pupil", "render", "render_phase", "render_pupil"]

# A rotation by 20 degrees after a shear of 0.25: pixels are parallelograms
# of unit area, neither square nor aligned with the world axes.
_C, _S = math.cos(math.radians(20.0)), math.sin(math.radians(20.0))
DEFAULT_JACOBIAN = (_C, _C * 0.25 - _S, _S, _S * 0.25 + _C)

# The cut, in polar coordinates (radius as a fraction of the outer radius,
# angle in degrees from the first vane's bisector): a concave pentagon, a
# chevron that points outwards, clear of the vanes and of both rims.
_CUT = ((0.55, -14.0), (0.86, -9.0), (0.86, 9.0), (0.55, 14.0), (0.68, 0.0))


@dataclass(frozen=True)
class Aperture:
    """The aperture's geometry in world units, and the grid it is drawn on."""

    shape: tuple[int, int]
    origin: tuple[float, float]
    jacobian: tuple[float, float, float, float]  # dudx, dudy, dvdx, dvdy
    r_outer: float
    r_inner: float
    vane_width: float
    vane_angles: tuple[float, ...]  # radians, in the world frame
    vane_ends: tuple[float, float]  # distances from the centre where a vane's band starts and ends
    cut_u: tuple[float, ...]
    cut_v: tuple[float, ...]

    def vanes(self) -> list[Band]:
        near, far = self.vane_ends
        return [
            Band(near * math.cos(t), near * math.sin(t), far * math.cos(t), far * math.sin(t), self.vane_width)
            for t in self.vane_angles
        ]

    def composed(self) -> Shape:
        """The clear aperture as one shape."""
        return Disk(0.0, 0.0, self.r_outer) - Disk(0.0, 0.0, self.r_inner) - union(*self.vanes()) - Polygon(list(zip(self.cut_u, self.cut_v)))

    def analytic_area(self) -> float:
        """The exact area of the clear aperture."""
        annulus = math.pi * (self.r_outer**2 - self.r_inner**2)
        vanes = len(self.vane_angles) * band_in_annulus(self.vane_width, self.r_inner, self.r_outer)
        u, v = self.cut_u, self.cut_v
        n = len(u)
        cut = abs(sum(u[j] * v[(j + 1) % n] - u[(j + 1) % n] * v[j] for j in range(n))) / 2
        return annulus - vanes - cut


def band_in_annulus(width: float, r0: float, r1: float) -> float:
    """Area of a half-band from the centre of the annulus r0 < r < r1 outwards, |offset| < width/2.

    For an offset t from the band's axis the band crosses the annulus from
    sqrt(r0^2 - t^2) to sqrt(r1^2 - t^2), and the integral of sqrt(a^2 - t^2)
    over -w/2 < t < w/2 is t*sqrt(a^2 - t^2) + a^2*asin(t/a) at t = w/2.
    """
    t = width / 2

    def f(a: float) -> float:
        return t * math.sqrt(a * a - t * t) + a * a * math.asin(t / a)

    return f(r1) - f(r0)


def aperture(size: int, jacobian: Sequence[float] = DEFAULT_JACOBIAN) -> Aperture:
    """The aperture scaled to an image of size x size pixels with the given Jacobian."""
    if size < 8:
        raise ValueError(f"size must be at least 8, not {size}")
    a, b, c, d = (float(j) for j in jacobian)
    det = a * d - b * c
    if not (math.isfinite(det) and det != 0.0):
        raise ValueError(f"the Jacobian {tuple(jacobian)} is singular")
    # The image centre maps to the world origin; the image's world outline is a
    # parallelogram whose inscribed circle has radius size*|det|/(2*longest side).
    centre = (size - 1) / 2
    origin = (-(a + b) * centre, -(c + d) * centre)
    inscribed = size * abs(det) / (2 * max(math.hypot(a, c), math.hypot(b, d)))
    r_outer = 0.92 * inscribed
    r_inner = 0.3 * r_outer
    vane_width = r_outer / 50
    angles = tuple(math.radians(45.0 + 90.0 * k) for k in range(4))
    # The bands run from inside the obscuration to beyond the rim, so that only
    # their part in the annulus shows.
    ends = (0.5 * r_inner, r_outer + 0.5 * r_inner)
    cut_u = tuple(r * r_outer * math.cos(math.radians(phi)) for r, phi in _CUT)
    cut_v = tuple(r * r_outer * math.sin(math.radians(phi)) for r, phi in _CUT)
    return Aperture((size, size), origin, (a, b, c, d), r_outer, r_inner, vane_width, angles, ends, cut_u, cut_v)


def render(ap: Aperture) -> tuple[FloatArray, PixelGrid]:
    """The exact clear fraction of every pixel, and the grid it was drawn on."""
    a, b, c, d = ap.jacobian
    grid = PixelGrid(ap.shape, origin=ap.origin, jacobian=((a, b), (c, d)))
    return grid.coverage(ap.composed()), grid


@dataclass(frozen=True)
class Pupil:
    """A segmented pupil in world units: its hexagonal segments, disk obscuration and spiders, and the grid."""

    shape: tuple[int, int]
    origin: tuple[float, float]
    jacobian: tuple[float, float, float, float]
    segments: tuple[RegularPolygon, ...]
    centres: FloatArray  # the segments' centres, (18, 2)
    r_obs: float  # the obscuring disk's radius, about the centre
    spiders: tuple[Band, ...]

    def occulters(self) -> Shape:
        """What every segment loses: the obscuration and the spiders."""
        return Disk(0.0, 0.0, self.r_obs) | union(*self.spiders)

    def composed(self) -> Shape:
        """The clear pupil as one shape."""
        return union(*self.segments) - Disk(0.0, 0.0, self.r_obs) - union(*self.spiders)

    def analytic_area(self) -> float:
        """Each segment less what the obscuration and the spiders take of it.

        The spiders do not overlap each other, so for a segment S, the disk D
        and the spiders' union B (inclusion and exclusion):
        |S - (D | B)| = |S| - |S & D| - |S & B| + |S & B & D|, where S & B is
        a union of convex polygons, each spider's clip of S.
        """
        total = 0.0
        for seg in self.segments:
            ring = seg.vertices
            total += shoelace(ring) - polygon_in_disk(ring, self.r_obs)
            for spider in self.spiders:
                piece = clip_convex(ring, spider.vertices)
                if len(piece) >= 3:
                    total -= shoelace(piece) - polygon_in_disk(piece, self.r_obs)
        return total


def shoelace(ring: FloatArray) -> float:
    """The area enclosed by a simple ring."""
    x, y = ring[:, 0], ring[:, 1]
    return abs(float(np.dot(x, np.roll(y, -1)) - np.dot(np.roll(x, -1), y))) / 2


def clip_convex(ring: FloatArray, window: FloatArray) -> FloatArray:
    """The convex ring `ring` clipped to the convex, counter-clockwise ring `window` (Sutherland-Hodgman)."""
    out = [tuple(p) for p in ring]
    for k in range(len(window)):
        a, b = window[k], window[(k + 1) % len(window)]
        ex, ey = b[0] - a[0], b[1] - a[1]

        def side(p: tuple[float, float]) -> float:
            return float(ex * (p[1] - a[1]) - ey * (p[0] - a[0]))

        points, out = out, []
        for j in range(len(points)):
            p, q = points[j - 1], points[j]
            sp, sq = side(p), side(q)
            if (sp >= 0) != (sq >= 0):
                t = sp / (sp - sq)
                out.append((p[0] + t * (q[0] - p[0]), p[1] + t * (q[1] - p[1])))
            if sq >= 0:
                out.append(q)
        if not out:
            break
    return np.array(out, dtype=np.float64).reshape(-1, 2)


def polygon_in_disk(ring: FloatArray, r: float) -> float:
    """The area of a counter-clockwise convex ring inside the disk of radius r about the origin.

    Green's theorem edge by edge: the part of segment a-b inside the disk
    adds the triangle (0, p, q) it spans with the origin, the parts outside
    add the circular sectors they subtend, r^2/2 times their signed angle.
    """
    total = 0.0
    for k in range(len(ring)):
        a, b = ring[k], ring[(k + 1) % len(ring)]
        d = b - a
        # |a + t d| = r: t^2 |d|^2 + 2 t a.d + |a|^2 - r^2 = 0.
        qa, qb, qc = float(d @ d), float(a @ d), float(a @ a) - r * r
        ts = [0.0]
        disc = qb * qb - qa * qc
        if qa > 0 and disc > 0:
            root = math.sqrt(disc)
            ts += [t for t in ((-qb - root) / qa, (-qb + root) / qa) if 0.0 < t < 1.0]
        ts.append(1.0)
        for t0, t1 in zip(ts, ts[1:]):
            p, q = a + t0 * d, a + t1 * d
            cross = float(p[0] * q[1] - p[1] * q[0])
            mid = a + 0.5 * (t0 + t1) * d
            if float(mid @ mid) <= r * r:
                total += cross / 2
            else:
                total += r * r * math.atan2(cross, float(p @ q)) / 2
    return total


def pupil(size: int, jacobian: Sequence[float] = DEFAULT_JACOBIAN) -> Pupil:
    """The segmented pupil scaled to an image of size x size pixels with the given Jacobian."""
    base = aperture(size, jacobian)  # the same checks, origin and inscribed radius
    # Pointy-top hexagons on a lattice of pitch s: segment centres at axial
    # coordinates (q, r) one and two steps from the middle, the farthest
    # corner at 2s + R, R the circumradius of a segment of flat width s - gap.
    pitch = base.r_outer / (2 + 1 / math.sqrt(3))
    gap = pitch / 40
    segments, centres = hexagonal_segments(2, pitch - gap, gap)
    # The obscuration bites into the inner ring; the spiders run from inside
    # it to beyond the outer segments, crossing its rim and segments.
    r_obs = 0.75 * pitch
    width, far = pitch / 20, 3 * pitch
    spiders = []
    for angle in (90.0, 210.0, 330.0):
        c, s = math.cos(math.radians(angle)), math.sin(math.radians(angle))
        spiders.append(Band(0.5 * r_obs * c, 0.5 * r_obs * s, far * c, far * s, width))
    return Pupil(base.shape, base.origin, base.jacobian, tuple(segments), centres, r_obs, tuple(spiders))


def render_pupil(p: Pupil) -> tuple[FloatArray, PixelGrid]:
    """The clear fraction of every pixel, exact, and the grid it was drawn on."""
    a, b, c, d = p.jacobian
    grid = PixelGrid(p.shape, origin=p.origin, jacobian=((a, b), (c, d)))
    return grid.coverage(p.composed()), grid


def render_phase(p: Pupil, seed: int = 2027) -> tuple[FloatArray, FloatArray, PixelGrid]:
    """The pupil's phase with a random piston, tip and tilt per segment, and the sum of its segments' rows.

    Piston has a standard deviation of 1, tip and tilt of 0.3 (Noll's Z2
    and Z3 over each segment's circumradius, a unit-rms basis on that disk).
    """
    a, b, c, d = p.jacobian
    grid = PixelGrid(p.shape, origin=p.origin, jacobian=((a, b), (c, d)))
    S = grid.segment_coverage(p.segments, within=~p.occulters())
    coefficients = np.random.default_rng(seed).normal(0.0, 1.0, (len(p.segments), 3)) * (1.0, 0.3, 0.3)
    radius = p.segments[0].radius
    phase = grid.segment_phase(S, p.centres, radius, coefficients)
    return phase, np.asarray(S.sum(axis=0)).reshape(grid.shape), grid


def phase_picture(phase: FloatArray, covered: FloatArray) -> FloatArray:
    """Grey levels for the phase: 0.15 (the lowest) to 1 (the highest) where the pupil covers anything, black elsewhere.

    The phase is weighted by coverage, so it is divided by it for the
    picture: each pixel shows its segments' mean value.
    """
    inside = covered > 0
    mean = np.divide(phase, covered, out=np.zeros_like(phase), where=inside)
    lo, hi = (float(mean[inside].min()), float(mean[inside].max())) if inside.any() else (0.0, 1.0)
    scaled = 0.15 + 0.85 * (mean - lo) / (hi - lo if hi > lo else 1.0)
    return np.where(inside, np.clip(scaled, 0.0, 1.0), 0.0)


def write_png(path: str, clear: FloatArray) -> None:
    from PIL import Image

    Image.fromarray(np.rint(clear * 255.0).astype(np.uint8), mode="L").save(path)


def main(argv: Sequence[str] | None = None) -> int:
    parser = argparse.ArgumentParser(prog="python -m fenwok", description="fenwok demonstrations")
    sub = parser.add_subparsers(dest="command", required=True)
    demo = sub.add_parser(
        "demo", help="draw an aperture, a segmented pupil and its phase on a sheared, rotated pixel grid into a PNG"
    )
    demo.add_argument(
        "--output", "-o", default="aperture.png", help="PNG file to write, the three side by side (default: aperture.png)"
    )
    demo.add_argument("--size", type=int, default=512, help="image width and height in pixels (default: 512)")
    demo.add_argument(
        "--jacobian",
        type=float,
        nargs=4,
        metavar=("DUDX", "DUDY", "DVDX", "DVDY"),
        default=DEFAULT_JACOBIAN,
        help="world offset per pixel step (default: a rotation by 20 degrees after a shear of 0.25)",
    )
    args = parser.parse_args(argv)
    try:
        ap = aperture(args.size, args.jacobian)
    except ValueError as e:
        parser.error(str(e))
    clear, grid = render(ap)
    pu = pupil(args.size, args.jacobian)
    segmented, pgrid = render_pupil(pu)
    phase, rows, _ = render_phase(pu)
    write_png(args.output, np.hstack([clear, segmented, phase_picture(phase, rows)]))
    j = ", ".join(f"{x:.6g}" for x in ap.jacobian)
    print(f"wrote {args.output}: three panels of {args.size} x {args.size} pixels, Jacobian ({j})")
    for name, frac, g, shape, exact in (
        ("aperture", clear, grid, ap.composed(), ap.analytic_area()),
        (f"segmented pupil ({len(pu.segments)} segments)", segmented, pgrid, pu.composed(), pu.analytic_area()),
    ):
        covered = math.fsum((frac * np.abs(g.det)).ravel().tolist())
        print(f"{name}:")
        print(f"  covered area:  {covered:.15g}")
        print(f"  shape.area:    {shape.area:.15g}")
        print(f"  analytic area: {exact:.15g}")
        print(f"  relative difference: {(covered - exact) / exact:.3e} (covered), {(shape.area - exact) / exact:.3e} (shape.area)")
    print(f"segment phase ({len(pu.segments)} segments, a random piston, tip and tilt each):")
    print(f"  the segments' rows sum to the pupil's coverage within {float(np.abs(rows - segmented).max()):.1e}")
    print(f"  phase from {float(phase.min()):.4f} to {float(phase.max()):.4f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
