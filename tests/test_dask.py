"""The coverage functions are elementwise, so dask's map_blocks over a chunked grid gives the direct result."""

import dask
import dask.array as da
import numpy as np
import pytest

import fenwok
from raw import bits

SHAPE = (300, 410)
ORIGIN = (-150.0, -190.0)
JAC = (0.9, 0.3, -0.2, 1.1)


@pytest.mark.parametrize("scheduler", ["threads", "synchronous"])
def test_disk_over_a_lazy_grid_equals_the_direct_call(scheduler):
    # The README's example: the grid itself is built chunk by chunk.
    dudx, dudy, dvdx, dvdy = JAC
    y, x = da.indices(SHAPE, dtype=np.float64, chunks=(64, 100))
    u = ORIGIN[0] + dudx * x + dudy * y
    v = ORIGIN[1] + dvdx * x + dvdy * y
    lazy = da.map_blocks(fenwok.enclosed_circle, x, y, u, v, 5.0, -3.0, 120.0, dudx, dudy, dvdx, dvdy, dtype=np.float64)
    assert lazy.numblocks == (5, 5)
    with dask.config.set(scheduler=scheduler):
        got = lazy.compute()

    grid = fenwok.PixelGrid(SHAPE, origin=ORIGIN, jacobian=(JAC[:2], JAC[2:]))
    assert (bits(got) == bits(grid.circle(5.0, -3.0, 120.0))).all()


def test_per_pixel_jacobians_in_uneven_chunks_equal_the_direct_call():
    rng = np.random.default_rng(5)
    grid = fenwok.PixelGrid(
        SHAPE,
        jacobian=((rng.uniform(0.5, 1.5, SHAPE), 0.2), (rng.uniform(-0.3, 0.3, SHAPE[1]), 1.0)),
        centres=(rng.uniform(-130, 130, SHAPE), rng.uniform(-130, 130, SHAPE)),
    )
    arrays = [grid.x, grid.y, grid.u, grid.v, grid.dudx, grid.dudy, grid.dvdx, grid.dvdy]
    chunked = [da.from_array(a, chunks=((100, 7, 193), (1, 409))) for a in arrays]
    edge = (3.0, -4.0, 0.6, 0.8)
    lazy = da.map_blocks(fenwok.pixel_frac, *edge, *chunked[2:4], *chunked[:2], *chunked[4:], dtype=np.float64)
    assert (bits(lazy.compute()) == bits(grid.half_plane(*edge))).all()
