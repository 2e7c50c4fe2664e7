"""disk_frac, ellipse_frac and the per-pixel polygon path's look-up on every SIMD target and worker count against the scalar reference, bit for bit.

Needs the test build (CMake option FENWOK_TARGET_CONTROL, built into
build/targets), whose fenwok._core has _targets() and _use_target(bits):
    FENWOK_BUILD=build/targets python3.14 -m pytest tests/test_disk_simd.py
"""

import contextlib
import math
import os

import numpy as np
import pytest
from hypothesis import given, settings, strategies as st

import fenwok
from fenwok import _core
from raw import bits

if not hasattr(_core, "_targets"):
    pytest.skip("needs the FENWOK_TARGET_CONTROL build (build/targets)", allow_module_level=True)

TARGETS = _core._targets()
CORES = os.process_cpu_count() or 1


@contextlib.contextmanager
def target(b):
    _core._use_target(b)
    try:
        yield
    finally:
        _core._use_target(TARGETS[0][1])


def assert_same_everywhere(call):
    """call() on every target equals the scalar loop's bits."""
    with target(0):
        want = bits(call())
    for name, b in TARGETS[:-1]:
        with target(b):
            got = bits(call())
        bad = np.flatnonzero(got != want)
        assert bad.size == 0, f"target {name}: elements {bad[:10]} differ"
    return want


def rim_pixels(n, radius, seed, bad=0.0):
    """Pixels near the rim, random Jacobians, a share `bad` of non-finite, zero-area and extreme entries."""
    rng = np.random.default_rng(seed)
    phi = rng.uniform(0, 2 * np.pi, n)
    r = np.maximum(radius + rng.uniform(-2.5, 2.5, n), 0)
    cols = [r * np.cos(phi) + 0.25, r * np.sin(phi) - 0.5] + [rng.uniform(-1.8, 1.8, n) for _ in range(4)]
    if bad:
        special = np.array([np.nan, np.inf, -np.inf, 0.0, 1e300, 1e-300, 2.0**-151, 2.0**151])
        for c in cols:
            hit = rng.random(n) < bad
            c[hit] = rng.choice(special, hit.sum())
        cols[3][rng.random(n) < bad] = 0.0  # zero-area and rank-1 pixels
        cols[5][rng.random(n) < bad] = 0.0
    return cols


SHAPES = [
    ("disk", lambda c, **kw: fenwok.disk_frac(c[0], c[1], 0.25, -0.5, 3.0, *c[2:], **kw)),
    ("small disk", lambda c, **kw: fenwok.disk_frac(c[0], c[1], 0.25, -0.5, 0.6, *c[2:], **kw)),
    ("large disk", lambda c, **kw: fenwok.disk_frac(c[0] * 300, c[1] * 300, 0.25, -0.5, 900.0, *c[2:], **kw)),
    ("ellipse", lambda c, **kw: fenwok.ellipse_frac(c[0], c[1], 0.25, -0.5, 4.0, 1.5, 0.7, *c[2:], **kw)),
    ("thin ellipse", lambda c, **kw: fenwok.ellipse_frac(c[0], c[1], 0.25, -0.5, 3.0, 1e-3, -2.0, *c[2:], **kw)),
    # Beyond 2^960 every pixel near the rim takes the scalar fallback.
    ("extreme radius", lambda c, **kw: fenwok.disk_frac(c[0], c[1], 0.25 * 2.0**-970, -0.5, 3.0 * 2.0**-970, *c[2:], **kw)),
]


@pytest.mark.parametrize("name, call", SHAPES, ids=[s[0] for s in SHAPES])
@pytest.mark.parametrize("bad", [0.0, 0.05])
def test_every_target_gives_the_scalar_bits(name, call, bad):
    # 5000 pixels: every block and vector position, tails of each width.
    cols = rim_pixels(5003, 3.0, seed=len(name), bad=bad)
    out = assert_same_everywhere(lambda: call(cols))
    assert ((out.view(np.float64) >= 0) & (out.view(np.float64) <= 1)).all()


value = st.one_of(st.floats(-6, 6), st.sampled_from([0.0, -0.0, 3.0, -3.0, math.nan, math.inf, 1e300, 2.0**-150]))


# Each example runs every target: a quarter of the profile's (500 under ci).
@settings(max_examples=max(50, settings().max_examples // 4))
@given(st.lists(st.tuples(*[value] * 6), min_size=1, max_size=40), st.sampled_from(SHAPES))
def test_every_target_on_generated_pixels(pixels, shape):
    cols = [np.array(c) for c in zip(*pixels)]
    assert_same_everywhere(lambda: shape[1](cols))


@pytest.mark.parametrize("n", [1, 3, 4, 5, 511, 512, 513, 2047, 2049, 9000])
def test_one_jacobian_equals_the_jacobian_arrays(n):
    # The binding hands a constant Jacobian to the kernel as four numbers; the
    # result must be that of arrays holding them, on every target.
    rng = np.random.default_rng(n)
    phi = rng.uniform(0, 2 * np.pi, n)
    u, v = 40.0 * np.cos(phi) + rng.uniform(-1, 1, n), 40.0 * np.sin(phi)
    jac = (0.9, 0.35, -0.2, 1.1)
    arrays = [np.full(n, j) for j in jac]
    for f in (
        lambda *j: fenwok.disk_frac(u, v, 0.0, 0.0, 40.0, *j),
        lambda *j: fenwok.ellipse_frac(u, v, 0.0, 0.0, 40.0, 25.0, 0.4, *j),
    ):
        want = assert_same_everywhere(lambda: f(*arrays))
        assert (assert_same_everywhere(lambda: f(*jac)) == want).all()


@pytest.mark.parametrize("k", range(6))
def test_out_may_be_an_input(k):
    cols = rim_pixels(3001, 3.0, seed=k, bad=0.02)
    want = bits(fenwok.disk_frac(cols[0], cols[1], 0.25, -0.5, 3.0, *cols[2:]))
    for _, b in TARGETS:
        with target(b):
            c = [x.copy() for x in cols]
            got = fenwok.disk_frac(c[0], c[1], 0.25, -0.5, 3.0, *c[2:], out=c[k])
            assert got is c[k] and (bits(got) == want).all()


def test_streamed_output_at_every_alignment():
    # Outputs of 2**19 elements and more are written with streaming stores,
    # after a first short block that brings out to a vector boundary.
    n = (1 << 19) + 37
    cols = rim_pixels(n, 3.0, seed=9)
    want = bits(fenwok.disk_frac(cols[0][:1000], cols[1][:1000], 0.25, -0.5, 3.0, *(c[:1000] for c in cols[2:])))
    store = np.full(n + 8, -7.0)
    for shift in range(4):
        out = store[shift : shift + n]
        store[:] = -7.0
        for _, b in TARGETS:
            with target(b):
                fenwok.disk_frac(*cols[:2], 0.25, -0.5, 3.0, *cols[2:], out=out)
                assert (bits(out[:1000]) == want).all()
                assert (store[:shift] == -7.0).all() and (store[shift + n :] == -7.0).all()


@pytest.mark.parametrize("workers", sorted({1, 2, 3, CORES}))
def test_every_worker_count_gives_the_same_bits(workers):
    cols = rim_pixels(100_003, 3.0, seed=5, bad=0.01)
    for _, call in SHAPES:
        assert (bits(call(cols, workers=workers)) == bits(call(cols, workers=1))).all()


@pytest.mark.parametrize("stream", [False, True])
def test_polygon_look_up_on_every_target(stream):
    # Pixels of their own around a star with a hole: most are decided by the
    # edge grid's look-up a vector at a time, the scalar reference decides
    # every one through its own pixel_fast. Sizes and centres of every kind:
    # non-finite entries, pixels too large for one look-up, centres beyond
    # the grid; 2**17 pixels and more are streamed, out a line off.
    rng = np.random.default_rng(7)
    n = (1 << 17) + 13 if stream else 4099
    t = np.linspace(0, 2 * np.pi, 11, endpoint=False)
    star = np.c_[np.cos(t), np.sin(t)] * np.where(np.arange(11) % 2, 20.0, 40.0)[:, None]
    hole = np.array([[-5.0, -5.0], [5.0, -5.0], [5.0, 5.0], [-5.0, 5.0]])
    u, v = rng.uniform(-60, 60, n), rng.uniform(-60, 60, n)
    jac = [rng.uniform(0.2, 1.2, n), rng.uniform(-0.3, 0.3, n), rng.uniform(-0.3, 0.3, n), rng.uniform(0.2, 1.2, n)]
    jac[0][::97] = 30.0
    u[::101], jac[3][::103], v[::107] = np.nan, np.inf, 1e9
    base = np.empty(n + 8)
    out = base[1 : n + 1] if stream else None
    assert_same_everywhere(lambda: fenwok.polygon_frac(u, v, [star, hole], *jac, out=out).copy())
