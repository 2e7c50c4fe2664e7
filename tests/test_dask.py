"""The coverage functions are elementwise, so dask's map_blocks over a chunked grid gives the direct result."""

import os

import dask
import dask.array as da
import numpy as np
import pytest

import _fenwok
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


def test_a_cluster_of_two_worker_processes_equals_the_direct_call(monkeypatch):
    # Each worker process imports fenwok itself; the tasks carry the function
    # by name and the blocks by value.
    distributed = pytest.importorskip("distributed")
    monkeypatch.setenv("PYTHONPATH", os.pathsep.join([os.path.dirname(_fenwok.__file__), os.path.dirname(fenwok.__path__[0])]))
    grid = fenwok.PixelGrid(SHAPE, origin=ORIGIN, jacobian=(JAC[:2], JAC[2:]))
    chunks = (128, 150)
    x, y, u, v = (da.from_array(a, chunks=chunks) for a in (grid.x, grid.y, grid.u, grid.v))
    lazy = da.map_blocks(fenwok.enclosed_strut, x, y, u, v, 300.0, -4.0, 0.0, 1.0, 0.3, 4.0, 0.0, 1.0, 0.3, *JAC, dtype=np.float64)
    with distributed.LocalCluster(n_workers=2, threads_per_worker=2, processes=True, dashboard_address=None) as cluster:
        with distributed.Client(cluster) as client:
            assert len(client.scheduler_info()["workers"]) == 2
            got = client.compute(lazy).result()
    assert (bits(got) == bits(grid.strut(300.0, -4.0, 0.0, 1.0, 0.3, 4.0, 0.0, 1.0, 0.3))).all()
