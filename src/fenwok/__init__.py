"""fenwok: exact pixel-coverage geometry for parallelogram pixels, over NumPy arrays.

The functions accept arrays or anything convertible to them, broadcast the
per-pixel inputs and return new float64 arrays (a bool mask for
`poly_grid_contains`); `out=` fills a given array in place and `workers=`
spreads a call over threads (`set_workers` sets the default). `PixelGrid`
gives an image's pixel centres and Jacobians.
"""

from fenwok._coverage import (
    disk_frac,
    ellipse_frac,
    enclosed_circle,
    enclosed_strut,
    pixel_frac,
    poly_grid_contains,
)
from fenwok._workers import get_workers, set_workers
from fenwok.grid import PixelGrid

__all__ = [
    "PixelGrid",
    "disk_frac",
    "ellipse_frac",
    "enclosed_circle",
    "enclosed_strut",
    "get_workers",
    "pixel_frac",
    "poly_grid_contains",
    "set_workers",
]
