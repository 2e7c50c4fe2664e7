"""`python -m fenwok demo`: an anti-aliased telescope aperture and a segmented pupil on a sheared, rotated pixel grid.

The aperture is an outer disk minus a central obscuring disk, minus four
vanes (struts from the centre outwards) and minus a polygonal cut that lies in
the clear annulus between two vanes. Its coverage is approximate, composed
from the fast forms as

    clear = clip(outer - inner - vane_1 - ... - vane_4 - cut, 0, 1)

with the rims under their tangent lines (`PixelGrid.circle`) and the cut
sampled (`PixelGrid.polygon`); composing is exact only where at most one of
the shapes' boundaries crosses a pixel (inside the annulus every term but one
is 0 or 1 there). The demo writes the picture and prints the covered area,
the sum of clear * |det| over the pixels, next to the analytic area of the
same aperture: their difference is the approximations' error.

Beside it, a segmented pupil drawn exactly by `PixelGrid.region`: 18
hexagonal segments (two rings around a missing centre one) with gaps
between them, a central obscuration (a regular 32-gon) and three spiders.
The region is the even-odd region of rings, so what is taken out of a
segment is given as rings inside it: its overlaps with the obscuration and
with each spider, convex pieces clipped here that do not overlap each other,
lie inside the segment twice and so outside the region. Its area, the sum of
the segments' areas less the pieces', is printed beside the covered one.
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

__all__ = ["Aperture", "Pupil", "aperture", "main", "pupil", "render", "render_pupil"]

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
    samples: int  # per pixel side, for the polygon cut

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


def aperture(size: int, jacobian: Sequence[float] = DEFAULT_JACOBIAN, *, samples: int = 8) -> Aperture:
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
    return Aperture(
        (size, size), origin, (a, b, c, d), r_outer, r_inner, vane_width, angles, ends, cut_u, cut_v, samples
    )


def render(ap: Aperture) -> tuple[FloatArray, PixelGrid]:
    """The approximate clear fraction of every pixel (rims under their tangents, the cut sampled), and the grid."""
    a, b, c, d = ap.jacobian
    grid = PixelGrid(ap.shape, origin=ap.origin, jacobian=((a, b), (c, d)))
    clear = grid.circle(0.0, 0.0, ap.r_outer)
    clear -= grid.circle(0.0, 0.0, ap.r_inner)
    near, far = ap.vane_ends
    mid, half = (near + far) / 2, ap.vane_width / 2
    vane = np.empty(ap.shape)
    for theta in ap.vane_angles:
        # Along (cos, sin), with unit normal n = (-sin, cos). Both edges take
        # the pair (nu, nv) = (-sin, -cos), whose covered side (nu, -nv) = n:
        # the fraction past edge 1 at -w/2 minus that past edge 2 at +w/2 is
        # the band between them.
        cu, su = math.cos(theta), math.sin(theta)
        mu, mv = mid * cu, mid * su
        grid.strut(far - near, mu + half * su, mv - half * cu, -su, -cu, mu - half * su, mv + half * cu, -su, -cu, out=vane)
        clear -= vane
    clear -= grid.polygon(ap.cut_u, ap.cut_v, samples=ap.samples)
    np.clip(clear, 0.0, 1.0, out=clear)
    return clear, grid


@dataclass(frozen=True)
class Pupil:
    """A segmented pupil in world units: its segments, obscuration and spiders as polygons, and the grid."""

    shape: tuple[int, int]
    origin: tuple[float, float]
    jacobian: tuple[float, float, float, float]
    segments: tuple[FloatArray, ...]  # hexagons, (6, 2) each
    obscuration: FloatArray  # the regular 32-gon
    spiders: tuple[FloatArray, ...]  # rectangles, (4, 2) each

    def pieces(self) -> list[FloatArray]:
        """What each segment loses: its overlap with the obscuration and with each spider."""
        cut = []
        for seg in self.segments:
            for other in (self.obscuration, *self.spiders):
                piece = clip_convex(seg, other)
                if len(piece) >= 3:
                    cut.append(piece)
        return cut

    def rings(self) -> list[FloatArray]:
        """The even-odd rings of the clear pupil: the segments and, inside them, what they lose."""
        return [*self.segments, *self.pieces()]

    def analytic_area(self) -> float:
        return sum(shoelace(s) for s in self.segments) - sum(shoelace(p) for p in self.pieces())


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


def pupil(size: int, jacobian: Sequence[float] = DEFAULT_JACOBIAN) -> Pupil:
    """The segmented pupil scaled to an image of size x size pixels with the given Jacobian."""
    base = aperture(size, jacobian)  # the same checks, origin and inscribed radius
    # Pointy-top hexagons on a lattice of pitch s: segment centres at axial
    # coordinates (q, r) one and two steps from the middle, the farthest
    # corner at 2s + R, R the circumradius of a segment of flat width s - gap.
    pitch = base.r_outer / (2 + 1 / math.sqrt(3))
    gap = pitch / 40
    radius = (pitch - gap) / math.sqrt(3)
    corners = [(math.cos(math.radians(30 + 60 * k)), math.sin(math.radians(30 + 60 * k))) for k in range(6)]
    segments = []
    for q in range(-2, 3):
        for r in range(-2, 3):
            if 1 <= max(abs(q), abs(r), abs(q + r)) <= 2:
                cx, cy = pitch * (q + r / 2), pitch * r * math.sqrt(3) / 2
                segments.append(np.array([(cx + radius * c, cy + radius * s) for c, s in corners]))
    r_obs = 0.75 * pitch
    obscuration = np.array([(r_obs * math.cos(2 * math.pi * k / 32), r_obs * math.sin(2 * math.pi * k / 32)) for k in range(32)])
    # Spiders from the obscuration's circumcircle outwards, so that they and
    # the obscuration never overlap.
    width, far = pitch / 20, 3 * pitch
    spiders = []
    for angle in (90.0, 210.0, 330.0):
        c, s = math.cos(math.radians(angle)), math.sin(math.radians(angle))
        n = (-s * width / 2, c * width / 2)
        spiders.append(
            np.array([(r_obs * c - n[0], r_obs * s - n[1]), (far * c - n[0], far * s - n[1]),
                      (far * c + n[0], far * s + n[1]), (r_obs * c + n[0], r_obs * s + n[1])])
        )  # fmt: skip
    return Pupil(base.shape, base.origin, base.jacobian, tuple(segments), obscuration, tuple(spiders))


def render_pupil(p: Pupil) -> tuple[FloatArray, PixelGrid]:
    """The clear fraction of every pixel, exact, and the grid it was drawn on."""
    a, b, c, d = p.jacobian
    grid = PixelGrid(p.shape, origin=p.origin, jacobian=((a, b), (c, d)))
    return grid.region(p.rings()), grid


def write_png(path: str, clear: FloatArray) -> None:
    from PIL import Image

    Image.fromarray(np.rint(clear * 255.0).astype(np.uint8), mode="L").save(path)


def main(argv: Sequence[str] | None = None) -> int:
    parser = argparse.ArgumentParser(prog="python -m fenwok", description="fenwok demonstrations")
    sub = parser.add_subparsers(dest="command", required=True)
    demo = sub.add_parser("demo", help="draw an aperture and a segmented pupil on a sheared, rotated pixel grid into a PNG")
    demo.add_argument(
        "--output", "-o", default="aperture.png", help="PNG file to write, the two side by side (default: aperture.png)"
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
    write_png(args.output, np.hstack([clear, segmented]))
    covered = float(np.sum(clear * np.abs(grid.det)))
    exact = ap.analytic_area()
    j = ", ".join(f"{x:.6g}" for x in ap.jacobian)
    print(f"wrote {args.output}: two panels of {args.size} x {args.size} pixels, Jacobian ({j})")
    print(f"covered area:  {covered:.12g}")
    print(f"analytic area: {exact:.12g}")
    print(f"relative difference: {(covered - exact) / exact:.3e}")
    p_covered = float(np.sum(segmented * np.abs(pgrid.det)))
    p_exact = pu.analytic_area()
    print(
        f"segmented pupil ({len(pu.segments)} segments, exact): covered {p_covered:.12g}, "
        f"analytic {p_exact:.12g}, relative difference {(p_covered - p_exact) / p_exact:.3e}"
    )
    return 0


if __name__ == "__main__":
    sys.exit(main())
