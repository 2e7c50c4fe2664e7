"""fenwok: exact pixel-coverage geometry for parallelogram pixels, over NumPy arrays.

The functions take the raw module's parameters in its order, accept arrays or
anything convertible to them, broadcast the per-pixel inputs and return new
float64 arrays (a bool mask for `poly_grid_contains`); `out=` fills a given
array in place. `PixelGrid` gives an image's pixel centres and Jacobians.
"""

from fenwok._coverage import enclosed_circle, enclosed_strut, pixel_frac, poly_grid_contains
from fenwok.grid import PixelGrid

__all__ = ["PixelGrid", "enclosed_circle", "enclosed_strut", "pixel_frac", "poly_grid_contains"]
