"""The parallelogram model's error bound (fenwok.mapping's documentation), estimated on a grid.

Over a shape that the grid holds, the fractions times |det J| add up to the
shape's area within the sum of |dA| over the pixels the shape covers and of
the perimeter times delta over those near its boundary, with
dA = (u_xx v_xy - u_xy v_xx + u_xy v_yy - u_yy v_xy) / 12 and
delta = (|f_xx| + 2 |f_xy| + |f_yy|) / 8. The second derivatives are the
central differences of the grid's Jacobians (exact for a quadratic mapping,
to the Jacobians' own errors).
"""

import numpy as np


def second_derivatives(grid):
    """(u_xx, u_xy, u_yy, v_xx, v_xy, v_yy) per pixel from the grid's Jacobians."""
    g = lambda a, axis: np.gradient(a, axis=axis)  # noqa: E731
    uxx, uxy, uyy = g(grid.dudx, 1), 0.5 * (g(grid.dudx, 0) + g(grid.dudy, 1)), g(grid.dudy, 0)
    vxx, vxy, vyy = g(grid.dvdx, 1), 0.5 * (g(grid.dvdx, 0) + g(grid.dvdy, 1)), g(grid.dvdy, 0)
    return uxx, uxy, uyy, vxx, vxy, vyy


def model_bound(grid, frac):
    """The documented bound on |sum(frac |det J|) - area| for a shape of coverage `frac` that the grid holds."""
    uxx, uxy, uyy, vxx, vxy, vyy = second_derivatives(grid)
    dA = np.abs(uxx * vxy - uxy * vxx + uxy * vyy - uyy * vxy) / 12
    delta = (np.hypot(uxx, vxx) + 2 * np.hypot(uxy, vxy) + np.hypot(uyy, vyy)) / 8
    perimeter = 2 * (np.hypot(grid.dudx, grid.dvdx) + np.hypot(grid.dudy, grid.dvdy))
    rim = (frac > 0) & (frac < 1)
    near = rim.copy()  # the rim pixels and their neighbours: a curved pixel may reach one pixel further
    for di in (-1, 0, 1):
        for dj in (-1, 0, 1):
            near |= np.roll(np.roll(rim, di, axis=0), dj, axis=1)
    return float(dA[frac > 0].sum() + (perimeter * delta)[near].sum())
