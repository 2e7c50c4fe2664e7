"""The coverage of a shape as a differentiable PyTorch function of its parameters.

    import fenwok.torch
    frac = fenwok.torch.coverage(pupil, grid, {"rim.radius": r, "obs.uc": u})
    loss = ((frac - image) ** 2).sum()
    loss.backward()  # r.grad and u.grad: the exact derivatives

PyTorch is an optional dependency (the extra ``fenwok[torch]``); importing
`fenwok` does not import it. The forward pass is `PixelGrid.coverage` of
``shape.replace(values)``; the backward pass contracts the incoming gradient
with `PixelGrid.coverage_grad`'s rows (sparse when scipy is there, so that
only the pixels a boundary crosses are visited).
"""

from __future__ import annotations

from collections.abc import Mapping
from typing import Any

import numpy as np
import torch

from fenwok.grid import PixelGrid
from fenwok.shapes import Shape

__all__ = ["coverage"]


def coverage(shape: Shape, grid: PixelGrid, values: Mapping[str, torch.Tensor]) -> torch.Tensor:
    """The coverage of ``shape.replace(values)`` on the grid, a float64 tensor of the grid's shape.

    `values` maps parameter names (`Shape.parameters`: ``"name.field"``) to
    float64 tensors, 0-d, or (N, 2) for a polygon's ``"name.vertices"``;
    the parameters not named keep the shape's values. Its backward pass
    gives each tensor the exact derivative of the coverage (see
    `fenwok.coverage_grad` for the one-sided conventions where the coverage
    is not differentiable).
    """
    if not isinstance(grid, PixelGrid):
        raise TypeError(f"fenwok.torch.coverage(): grid must be a PixelGrid, not {type(grid).__name__}")
    names = list(values)
    tensors = [values[n] for n in names]
    for n, t in zip(names, tensors):
        if not isinstance(t, torch.Tensor):
            raise TypeError(f"fenwok.torch.coverage(): {n} must be a tensor, not {type(t).__name__}")
    out: torch.Tensor = _Coverage.apply(shape, grid, names, *tensors)
    return out


class _Coverage(torch.autograd.Function):
    @staticmethod
    def forward(ctx: Any, shape: Shape, grid: PixelGrid, names: list[str], *tensors: torch.Tensor) -> torch.Tensor:
        moved = shape.replace({n: t.detach().cpu().numpy().astype(np.float64) for n, t in zip(names, tensors)})
        try:
            import scipy.sparse  # noqa: F401

            sparse = True
        except ImportError:
            sparse = False
        frac, grads = grid.coverage_grad(moved, names, sparse=sparse)
        ctx.grads = grads
        ctx.shapes = [tuple(t.shape) for t in tensors]
        ctx.device = tensors[0].device if tensors else torch.device("cpu")
        return torch.from_numpy(frac).to(ctx.device)

    @staticmethod
    def backward(ctx: Any, out: torch.Tensor) -> tuple[torch.Tensor | None, ...]:
        g = out.detach().cpu().numpy().astype(np.float64).reshape(-1)
        grads = ctx.grads
        flat = np.asarray(grads @ g if not isinstance(grads, np.ndarray) else grads.reshape(len(grads), -1) @ g)
        parts: list[torch.Tensor | None] = [None, None, None]
        at = 0
        for shape in ctx.shapes:
            size = int(np.prod(shape))  # a polygon's (N, 2) vertices are 2N rows, u before v
            parts.append(torch.from_numpy(flat[at : at + size].reshape(shape)).to(ctx.device))
            at += size
        return tuple(parts)
