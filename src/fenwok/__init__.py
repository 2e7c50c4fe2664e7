"""fenwok: exact pixel-coverage geometry for parallelogram pixels, over NumPy arrays.

The functions accept arrays or anything convertible to them, broadcast the
per-pixel inputs and return new float64 arrays (a bool mask for
`poly_grid_contains`); `out=` fills a given array in place and `workers=`
spreads a call over threads (`set_workers` sets the default). `PixelGrid`
gives an image's pixel centres and Jacobians.

Exact area fractions: `pixel_frac`, `disk_frac`, `ellipse_frac`,
`polygon_frac` (and `PixelGrid.half_plane`, `disk`, `ellipse`, `region`).
Approximate, and their docstrings say so first: `enclosed_circle` and
`PixelGrid.circle` (the rim under its tangent line; exact: `disk_frac`) and
`PixelGrid.polygon` (sampled; exact: `PixelGrid.region`). `enclosed_strut`
is exact between parallel edges but limits them to a disk by each pixel's
centre; `poly_grid_contains` tests points, not areas.

Grids from mappings and WCSs: `PixelGrid.from_mapping`, `PixelGrid.from_wcs`;
shapes from astropy regions: `from_region`; aperture photometry without a
coverage image: `PixelGrid.photometry`.
"""

from fenwok._coverage import (
    coverage,
    disk_frac,
    ellipse_frac,
    enclosed_circle,
    enclosed_strut,
    pixel_frac,
    poly_grid_contains,
    polygon_frac,
)
from fenwok._grad import coverage_grad
from fenwok._workers import get_workers, set_workers
from fenwok.grid import PixelGrid
from fenwok.regions import from_region
from fenwok.segments import hexagonal_segments, segment_coverage, spiders
from fenwok.shapes import Band, Disk, Ellipse, HalfPlane, Polygon, RegularPolygon, Shape, intersection, union

__all__ = [
    "Band",
    "Disk",
    "Ellipse",
    "HalfPlane",
    "PixelGrid",
    "Polygon",
    "RegularPolygon",
    "Shape",
    "coverage",
    "coverage_grad",
    "disk_frac",
    "ellipse_frac",
    "enclosed_circle",
    "enclosed_strut",
    "from_region",
    "get_workers",
    "hexagonal_segments",
    "pixel_frac",
    "poly_grid_contains",
    "segment_coverage",
    "polygon_frac",
    "set_workers",
    "spiders",
    "union",
    "intersection",
]
