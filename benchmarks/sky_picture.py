"""Draws docs/sky_circle.png: a sky circle on a strongly distorted (SIP) WCS, fenwok's exact footprint beside regions' pixel-frame mask.

    tools/env python3.14 benchmarks/sky_picture.py [PNG]

The WCS is the benchmarks' SIP WCS (data.sip_wcs) of a 96x96 image at
six times the benchmark's distortion: pixel areas change several-fold
across the image. The circle of 2.4" (some 12 pixels) lies where the
distortion is strong. fenwok carries it onto the sphere's small circle in the WCS's
projection plane (an exact ellipse, fenwok.from_region) and covers the
distorted pixels of PixelGrid.from_wcs exactly; regions maps the circle into
the pixel frame by the WCS's local scale at its centre and masks that
circle. The third panel is their difference. Everything is computed from
fixed numbers and the PNG carries no date: the same build draws the same
file.
"""

import math
import pathlib
import sys

import numpy as np

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

import data  # noqa: E402  (the benchmarks' SIP WCS)

SIDE = 96
STRENGTH = 6.0
RADIUS = 2.4  # arcseconds: some 12 pixels


def main(path: pathlib.Path) -> None:
    import astropy.units as u
    import matplotlib
    import regions
    from astropy.coordinates import SkyCoord

    import fenwok

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    w = data.sip_wcs(SIDE, STRENGTH)
    centre = w.pixel_to_world(76.0, 70.0)
    circle = regions.CircleSkyRegion(SkyCoord(centre.ra, centre.dec, frame=centre.frame.name), RADIUS * u.arcsec)
    grid = fenwok.PixelGrid.from_wcs(w)
    ellipse = fenwok.from_region(circle, w)
    ours = grid.coverage(ellipse)
    theirs = circle.to_pixel(w).to_mask(mode="exact").to_image((SIDE, SIDE))
    area = np.abs(grid.det)
    exact = math.pi * ellipse.a * ellipse.b
    rel_ours = math.fsum((ours * area).ravel()) / exact - 1
    rel_theirs = math.fsum((theirs * area).ravel()) / exact - 1

    rows, cols = np.nonzero((ours > 0) | (theirs > 0))
    i0, i1, j0, j1 = rows.min() - 2, rows.max() + 3, cols.min() - 2, cols.max() + 3
    fig, axes = plt.subplots(1, 3, figsize=(10.5, 3.7), layout="constrained")
    panels = (
        (ours, "fenwok: the small circle on the\nSIP pixels, exact", "viridis", (0, 1)),
        (theirs, "regions: to_pixel, then the exact\nmask of a pixel-frame circle", "viridis", (0, 1)),
        (ours - theirs, "fenwok - regions", "RdBu_r", None),
    )
    for ax, (img, title, cmap, lim) in zip(axes, panels):
        part = img[i0:i1, j0:j1]
        if lim is None:
            m = float(np.abs(part).max())
            lim = (-m, m)
        shown = ax.imshow(part, origin="lower", cmap=cmap, vmin=lim[0], vmax=lim[1], extent=(j0 - 0.5, j1 - 0.5, i0 - 0.5, i1 - 0.5))
        ax.set_title(title, fontsize=9)
        ax.set_xlabel("column", fontsize=8)
        ax.tick_params(labelsize=7)
        fig.colorbar(shown, ax=ax, shrink=0.8).ax.tick_params(labelsize=7)
    axes[0].set_ylabel("row", fontsize=8)
    fig.suptitle(
        f'A {RADIUS:g}" sky circle on a {SIDE}x{SIDE} SIP image whose pixel areas vary {area.max() / area.min():.1f}-fold: '
        f"covered area / the circle's area - 1 = {rel_ours:.1e} (fenwok), {rel_theirs:.1e} (regions)",
        fontsize=9,
    )
    fig.savefig(path, dpi=100, metadata={"Software": None})
    plt.close(fig)
    print(f"{path}: fenwok {rel_ours:.2e}, regions {rel_theirs:.2e} relative to the area; pixel areas vary {area.max() / area.min():.2f}-fold")


if __name__ == "__main__":
    main(pathlib.Path(sys.argv[1]) if len(sys.argv) > 1 else HERE.parent / "docs" / "sky_circle.png")
