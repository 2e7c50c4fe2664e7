"""The `workers=` argument: how many threads one call may use.

scipy's convention: 1 (the default) runs on the calling thread alone; a
positive count uses that many threads; -1 means one per core the process
may run on, and -k one fewer per step (-2: all cores but one). The default
for a block of code is set with `set_workers`, per thread and per asyncio
task (a context variable).
"""

from __future__ import annotations

import contextlib
import contextvars
import operator
import os
from collections.abc import Iterator

from fenwok import _core

__all__ = ["MAX_WORKERS", "get_workers", "resolve", "set_workers"]

#: The most threads one call may use.
MAX_WORKERS: int = _core.MAX_WORKERS

_DEFAULT: contextvars.ContextVar[int] = contextvars.ContextVar("fenwok_workers", default=1)


def _cores() -> int:
    count = os.process_cpu_count() if hasattr(os, "process_cpu_count") else os.cpu_count()
    return count or 1


def _check(value: object) -> int:
    """A workers value as a thread count from 1 to MAX_WORKERS; ValueError naming workers otherwise."""
    if isinstance(value, bool):
        raise ValueError(f"workers must be an integer, not {value!r}")
    try:
        n = operator.index(value)  # type: ignore[arg-type]
    except TypeError:
        raise ValueError(f"workers must be an integer, not {type(value).__name__}") from None
    if n == 0:
        raise ValueError("workers must not be 0 (1: the calling thread alone; -1: all cores)")
    if n < 0:
        cores = _cores()
        if n < -cores:
            raise ValueError(f"workers = {n} counts back past the {cores} cores of this machine")
        n = cores + 1 + n
    if n > MAX_WORKERS:
        raise ValueError(f"workers must be at most {MAX_WORKERS}, not {n}")
    return n


def resolve(workers: int | None) -> int:
    """The thread count of a call: `workers`, or the default of the current context when it is None."""
    if workers is None:
        return _DEFAULT.get()
    if type(workers) is int and 0 < workers <= MAX_WORKERS:
        return workers
    return _check(workers)


def get_workers() -> int:
    """The thread count that calls without `workers=` use in the current context."""
    return _DEFAULT.get()


@contextlib.contextmanager
def set_workers(workers: int) -> Iterator[None]:
    """Within the `with` block, calls without `workers=` use this many threads.

    >>> with fenwok.set_workers(-1):  # every core
    ...     mask = grid.disk(0.0, 0.0, 100.0)
    """
    token = _DEFAULT.set(_check(workers))
    try:
        yield
    finally:
        _DEFAULT.reset(token)
