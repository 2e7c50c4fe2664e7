"""Every SIMD target of the array forms against the scalar loops and the transcription.

Needs the test build (CMake option FENWOK_TARGET_CONTROL, built into
build/targets), whose _fenwok also has _targets() and _use_target(bits):
    FENWOK_BUILD=build/targets python3.14 -m pytest tests/test_simd.py
Each comparison runs the same inputs on every target and compares the bit
patterns with those of the scalar reference loop (target 0) and of
tests/reference.py.
"""

import contextlib
import math

import numpy as np
import pytest
from hypothesis import given, settings, strategies as st

import _fenwok
import raw
import reference
import test_strut
from exact import scaled_up_fraction, tiny_pair_pixels

if not hasattr(_fenwok, "_targets"):
    pytest.skip("needs the FENWOK_TARGET_CONTROL build (build/targets)", allow_module_level=True)

TARGETS = _fenwok._targets()
LANES = 8  # the widest vector of doubles on any target built here (AVX-512)


@contextlib.contextmanager
def target(bits):
    _fenwok._use_target(bits)
    try:
        yield
    finally:
        _fenwok._use_target(TARGETS[0][1])  # the best target, as dispatch would choose


def on_every_target(call):
    """{target name: bit pattern of call()} for every target, the scalar loop included."""
    results = {}
    for name, bits in TARGETS:
        with target(bits):
            results[name] = raw.bits(call())
    return results


def assert_all_equal(results, expected):
    expected = raw.bits(expected)
    for name, got in results.items():
        bad = np.flatnonzero(got != expected)
        assert bad.size == 0, f"target {name}: elements {bad[:10]} differ"


def test_targets_listed():
    names = [name for name, _ in TARGETS]
    assert names[-1] == "scalar" and TARGETS[-1][1] == 0
    assert len(names) >= 2, "no SIMD target compiled in"
    assert len(set(names)) == len(names)
    with pytest.raises(ValueError):
        _fenwok._use_target(1 << 40)  # no such target: refused


# ---------------------------------------------------------------------------
# Inputs that reach every branch: specials, values straddling 0, 1 and the
# rescaling thresholds, and ordinary values, so that edges pass close to the
# pixel and lanes of one vector take different branches.

SPECIAL = [0.0, -0.0, math.inf, -math.inf, math.nan, 1e-310, -1e-310, 1e308, -1e308, 1e-160,
           1e160, 0.5, -0.5, 1.0, -1.0, 2.0**52]
values = st.one_of(
    st.sampled_from(SPECIAL),
    st.floats(-2, 2),
    st.floats(-2, 2),
    st.floats(allow_nan=True, allow_infinity=True),
)
small = st.floats(-1.5, 1.5)
lengths = st.integers(0, 3 * LANES + 1)
# each example runs every target and the transcription on up to 25 pixels
bounded = settings(max_examples=min(settings.default.max_examples, 500))


def column(draw, n, elements=values):
    return np.array(draw(st.lists(elements, min_size=n, max_size=n)), dtype=np.float64)


@st.composite
def pixels(draw, n):
    """(u, v, x, y, dudx, dudy, dvdx, dvdy) arrays of n pixels."""
    u, v = column(draw, n), column(draw, n)
    # mostly x near u: the pixel-frame round trip matters in the last bits
    x = u + column(draw, n, small) if draw(st.booleans()) else column(draw, n)
    y = column(draw, n)
    jac = [column(draw, n, st.one_of(values, st.sampled_from([0.0, 1.0]))) for _ in range(4)]
    if draw(st.booleans()):
        # one Jacobian for most pixels (the loops reuse its quotients), with
        # a few elements that differ, if only in the sign of a zero
        for c in jac:
            c[:] = c[0] if n else 0.0
        for k in draw(st.lists(st.integers(0, max(n - 1, 0)), max_size=3)):
            if n:
                jac[k % 4][k] = draw(st.sampled_from([-0.0, 0.0, jac[k % 4][k], math.nan]))
    return [u, v, x, y, *jac]


def floats_of(a):
    return [float(e) for e in a]


# Each case draws what its function takes besides the pixels and returns the
# raw call, the per-pixel input columns and the transcription of one pixel.


def shared_case(data, n, u, v, x, y, *jac):
    # the line point near the pixels when they are near each other
    edge = [data.draw(st.one_of(values, small)) for _ in range(4)]
    return (lambda: raw.pixel_frac_shared(edge, u, v, x, y, *jac), [u, v, x, y, *jac],
            lambda *p: reference.pixel_frac_1(*edge, *p))


def each_case(data, n, u, v, x, y, *jac):
    u0 = u + column(data.draw, n, small)
    v0 = v + column(data.draw, n, small)
    nu, nv = column(data.draw, n), column(data.draw, n)
    ins = [u0, v0, nu, nv, u, v, x, y, *jac]
    return lambda: raw.pixel_frac_each(*ins), ins, reference.pixel_frac_1


def circle_case(data, n, u, v, x, y, *jac):
    # pixels scattered over the rim, the inside and the outside of a disk
    # about the origin, and disks smaller than a pixel
    uc, vc = data.draw(st.one_of(values, small)), data.draw(st.one_of(values, small))
    radius = data.draw(st.one_of(values, st.floats(0, 3), st.sampled_from([0.0, 1e-3, 0.7])))
    return (lambda: raw.enclosed_circle(x, y, u, v, uc, vc, radius, *jac), [x, y, u, v, *jac],
            lambda px, py, pu, pv, *pj: reference.enclosed_circle_1(px, py, pu, pv, uc, vc, radius, *pj))


def strut_case(data, n, u, v, x, y, *jac):
    diameter = data.draw(st.one_of(values, st.floats(0, 8)))
    scalars = [diameter, *(data.draw(st.one_of(values, small)) for _ in range(8))]
    return (lambda: raw.enclosed_strut(x, y, u, v, scalars, *jac), [x, y, u, v, *jac],
            lambda px, py, pu, pv, *pj: reference.enclosed_strut_1(px, py, pu, pv, *scalars, *pj))


CASES = {"pixel_frac shared": shared_case, "pixel_frac each": each_case,
         "enclosed_circle": circle_case, "enclosed_strut": strut_case}  # fmt: skip


@pytest.mark.parametrize("name", CASES)
@bounded
@given(data=st.data())
def test_matches_transcription(name, data):
    n = data.draw(lengths)
    call, cols, one = CASES[name](data, n, *data.draw(pixels(n)))
    expected = [one(*p) for p in zip(*map(floats_of, cols))]
    assert_all_equal(on_every_target(call), np.array(expected, dtype=np.float64))


@bounded
@given(st.lists(st.tuples(tiny_pair_pixels(), st.booleans()), min_size=1, max_size=2 * LANES + 1))
def test_tiny_pairs(rows):
    # Lanes with a tiny pair next to lanes with the same pair scaled into the
    # normal range (the same direction, so the same exact fraction).
    rows = [r if keep else (*r[:2], math.ldexp(r[2], 1000), math.ldexp(r[3], 1000), *r[4:]) for r, keep in rows]
    cols = [np.array(c) for c in zip(*rows)]
    expected = np.array([reference.pixel_frac_1(*r) for r in rows])
    assert_all_equal(on_every_target(lambda: raw.pixel_frac_each(*cols)), expected)
    # one tiny pair shared by every pixel
    edge = rows[0][:4]
    shared = np.array([reference.pixel_frac_1(*edge, *r[4:]) for r in rows])
    assert_all_equal(on_every_target(lambda: raw.pixel_frac_shared(edge, *cols[4:])), shared)
    for got, r in zip(expected, rows):
        assert abs(got - scaled_up_fraction(*r)) < 1e-9, r  # the bound of test_pixel_frac.py


# ---------------------------------------------------------------------------
# Long arrays: whole vectors where most lanes agree and some differ, against
# the scalar loop only (the transcription would take minutes).


def stress_pixels(rng, n):
    u = rng.normal(size=n) * 10.0 ** rng.integers(-3, 3, n)
    cols = [u, rng.normal(size=n) * 3, u + rng.normal(size=n), rng.normal(size=n)]
    cols += [rng.normal(size=n) * 10.0 ** rng.integers(-2, 2, n) for _ in range(4)]
    for c in cols:  # a few special values everywhere
        m = rng.random(n) < 0.02
        c[m] = rng.choice(SPECIAL, m.sum())
    return cols


def image(n_side, jac=(1.0, 0.1, -0.05, 0.95)):
    g = np.arange(float(n_side)) - n_side / 2
    u, v = (a.ravel().copy() for a in np.meshgrid(g, g))
    return [u, v, u * 0.5, v * 0.5] + [np.full(u.size, j) for j in jac]


def distorted(n_side):
    """An image whose Jacobian varies from pixel to pixel (a smooth quadratic distortion), so that
    the loops' repeat cache never hits and most whole vectors lie clear of an edge."""
    g = np.arange(float(n_side)) - n_side / 2  # the loops' edges cross the middle
    x, y = (a.ravel().copy() for a in np.meshgrid(g, g))
    k = 3e-5
    u, v = x + k * (x * x - y * y), y + 2 * k * x * y
    return [u, v, x, y, 1 + 2 * k * x, -2 * k * y, 2 * k * y, 1 + 2 * k * x]


STRESS_CALLS = {
    "pixel_frac shared": lambda p, rng: raw.pixel_frac_shared((0.3, -0.2, 0.6, 0.8), *p),
    "pixel_frac each": lambda p, rng: raw.pixel_frac_each(
        p[0] + rng.normal(size=p[0].size), p[1] + rng.normal(size=p[0].size),
        rng.normal(size=p[0].size), rng.normal(size=p[0].size), *p),
    "enclosed_circle": lambda p, rng: raw.enclosed_circle(*p[2:4], *p[:2], 0.5, -0.3, 20.0, *p[4:]),
    "enclosed_circle small": lambda p, rng: raw.enclosed_circle(*p[2:4], *p[:2], 0.5, -0.3, 0.4, *p[4:]),
    "enclosed_strut": lambda p, rng: raw.enclosed_strut(
        *p[2:4], *p[:2], (60.0, -3.0, 1.0, 0.6, 0.8, 4.0, -2.0, 0.6, 0.8), *p[4:]),
}


@pytest.mark.parametrize("name", STRESS_CALLS)
@pytest.mark.parametrize("kind", ["random", "image", "distorted"])
def test_long_arrays(name, kind):
    def call():
        rng = np.random.default_rng(7)
        p = {"random": lambda: stress_pixels(rng, 100_003), "image": lambda: image(151),
             "distorted": lambda: distorted(317)}[kind]()
        return STRESS_CALLS[name](p, rng)

    results = on_every_target(call)
    assert_all_equal(results, results["scalar"].view(np.float64))


# ---------------------------------------------------------------------------
# Array semantics: out may be an input, a partly overlapping out runs the
# element-by-element scalar loop, and no element past n-1 is read.

# (function, number of input arrays, call with the input addresses, out and n)
ARRAY_FORMS = {
    "pixel_frac shared": (8, lambda a, o, n: _fenwok.pixel_frac(0.3, -0.2, 0.6, 0.8, *a, o, n)),
    "pixel_frac each": (12, lambda a, o, n: _fenwok.pixel_frac(*a, o, n)),
    "enclosed_circle": (8, lambda a, o, n: _fenwok.enclosed_circle(*a[:4], 0.2, 0.1, 1.5, *a[4:], o, n)),
    "enclosed_strut": (8, lambda a, o, n: _fenwok.enclosed_strut(
        *a[:4], 9.0, -0.5, 0.2, 0.6, 0.8, 0.7, -0.1, 0.6, 0.8, *a[4:], o, n)),
}


def array_inputs(k, n, seed=3):
    rng = np.random.default_rng(seed)
    cols = [rng.normal(size=n) for _ in range(k)]
    jac = slice(k - 4, k)
    for c, j in zip(cols[jac], (1.0, 0.2, -0.1, 0.9)):
        c += j
    return cols


@pytest.mark.parametrize("name", ARRAY_FORMS)
def test_out_is_an_input(name):
    k, call = ARRAY_FORMS[name]
    n = 3 * LANES + 1
    for slot in range(k):
        for tname, bits in TARGETS:
            cols = array_inputs(k, n)
            expected = np.empty(n)
            call([c.ctypes.data for c in cols], expected.ctypes.data, n)
            with target(bits):
                call([c.ctypes.data for c in cols], cols[slot].ctypes.data, n)
            assert (raw.bits(cols[slot]) == raw.bits(expected)).all(), (tname, slot)


@pytest.mark.parametrize("name", ARRAY_FORMS)
@pytest.mark.parametrize("shift", [-1, 1, 5])
def test_out_overlaps_an_input(name, shift):
    # out starts shift elements after an input: later elements read values
    # written by earlier ones, exactly as in the scalar loop
    k, call = ARRAY_FORMS[name]
    n = 3 * LANES + 1
    for slot in (0, k - 1):
        results = {}
        for tname, bits in TARGETS:
            cols = array_inputs(k, n)
            big = np.zeros(n + 2 * abs(shift))
            big[abs(shift):abs(shift) + n] = cols[slot]
            cols[slot] = big[abs(shift):abs(shift) + n]
            out = big[abs(shift) + shift:abs(shift) + shift + n]
            with target(bits):
                call([c.ctypes.data for c in cols], out.ctypes.data, n)
            results[tname] = raw.bits(big)
        assert_all_equal(results, results["scalar"].view(np.float64))


@pytest.mark.parametrize("name", ARRAY_FORMS)
def test_tails_stay_inside(name):
    k, call = ARRAY_FORMS[name]
    for n in range(2 * LANES + 2):
        cols = array_inputs(k, n)
        expected = np.empty(n)
        with target(0):
            call([c.ctypes.data for c in cols], expected.ctypes.data, n)
        for tname, bits in TARGETS:
            ins = [raw.EndOfPage(c) for c in cols]
            out = raw.EndOfPage(np.full(n, -7.0))
            with target(bits):
                call([b.addr for b in ins], out.addr, n)
            assert (raw.bits(out.a) == raw.bits(expected)).all(), (tname, n)


STREAMED = (1 << 19) + 2 * LANES + 3  # large outputs take streaming stores


@pytest.mark.parametrize("name", ARRAY_FORMS)
def test_large_outputs(name):
    # out at every offset from a vector boundary, and out as an input
    k, call = ARRAY_FORMS[name]
    cols = array_inputs(k, STREAMED)
    expected = np.empty(STREAMED)
    with target(0):
        call([c.ctypes.data for c in cols], expected.ctypes.data, STREAMED)
    store = np.empty(STREAMED + LANES)
    for tname, bits in TARGETS[:-1]:
        with target(bits):
            for offset in (0, 1, LANES - 1):
                out = store[offset:offset + STREAMED]
                out[:] = -7.0
                call([c.ctypes.data for c in cols], out.ctypes.data, STREAMED)
                assert (raw.bits(out) == raw.bits(expected)).all(), (tname, offset)
            aliased = [c.copy() for c in cols]
            call([c.ctypes.data for c in aliased], aliased[0].ctypes.data, STREAMED)
            assert (raw.bits(aliased[0]) == raw.bits(expected)).all(), (tname, "aliased")


# ---------------------------------------------------------------------------
# The strut reads the Jacobian of the pixels inside its disk only, on every
# target (test_strut.py has the cases).


@pytest.mark.parametrize("varied", [False, True], ids=["one Jacobian", "varied"])
@pytest.mark.parametrize("m, q", test_strut.WINDOWS)
def test_strut_reads_jacobian_only_inside_the_disk(m, q, varied):
    call, expected = test_strut.windowed_jacobian_case(m, q, varied)
    assert_all_equal(on_every_target(call), expected)


@pytest.mark.parametrize("n", [1, 7, 8, 17, 100])
def test_strut_needs_no_jacobian_outside_the_disk(n):
    assert_all_equal(on_every_target(test_strut.null_jacobian_call(n)), np.zeros(n))
