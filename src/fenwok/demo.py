"""`python -m fenwok demo`: an anti-aliased telescope aperture on a sheared, rotated pixel grid.

The aperture is an outer disk minus a central obscuring disk, minus four
vanes (struts from the centre outwards) and minus a polygonal cut that lies in
the clear annulus between two vanes. Its coverage is composed from the
coverage functions as

    clear = clip(outer - inner - vane_1 - ... - vane_4 - cut, 0, 1)

which is exact wherever at most one of the shapes' boundaries crosses a
pixel: inside the annulus every term but one is 0 or 1 there. The demo writes
the picture and prints the covered area, the sum of clear * |det| over the
pixels, next to the analytic area of the same aperture.
"""

from __future__ import annotations

import argparse
import math
import sys
from collections.abc import Sequence
from dataclasses import dataclass

import numpy as np

from fenwok._coverage import FloatArray
from fenwok.grid import PixelGrid

__all__ = ["Aperture", "aperture", "main", "render"]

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
    """The clear fraction of every pixel, and the grid it was drawn on."""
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


def write_png(path: str, clear: FloatArray) -> None:
    from PIL import Image

    Image.fromarray(np.rint(clear * 255.0).astype(np.uint8), mode="L").save(path)


def main(argv: Sequence[str] | None = None) -> int:
    parser = argparse.ArgumentParser(prog="python -m fenwok", description="fenwok demonstrations")
    sub = parser.add_subparsers(dest="command", required=True)
    demo = sub.add_parser("demo", help="draw an aperture on a sheared, rotated pixel grid into a PNG")
    demo.add_argument("--output", "-o", default="aperture.png", help="PNG file to write (default: aperture.png)")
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
    write_png(args.output, clear)
    covered = float(np.sum(clear * np.abs(grid.det)))
    exact = ap.analytic_area()
    j = ", ".join(f"{x:.6g}" for x in ap.jacobian)
    print(f"wrote {args.output}: {args.size} x {args.size} pixels, Jacobian ({j})")
    print(f"covered area:  {covered:.12g}")
    print(f"analytic area: {exact:.12g}")
    print(f"relative difference: {(covered - exact) / exact:.3e}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
