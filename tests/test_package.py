"""The fenwok package: raw results bit for bit, broadcasting, out= and aliasing, bad input, empty input, PixelGrid."""

import tracemalloc

import numpy as np
import pytest
from hypothesis import given, settings, strategies as st
from hypothesis.extra import numpy as hnp

import fenwok
import raw
from raw import bits

IDENTITY = (1.0, 0.0, 0.0, 1.0)
SHEAR = (0.9, 0.3, -0.2, 1.1)
STRUT = (30.0, -1.0, 0.0, 1.0, 0.2, 1.0, 0.5, 1.0, 0.2)  # diameter, edge 1, edge 2


def pixels(shape, jac=SHEAR, seed=0):
    """x, y, u, v and the Jacobian as full float64 arrays of `shape`, around a disk of radius ~ 10."""
    rng = np.random.default_rng(seed)
    x, y = (rng.uniform(-50, 50, shape) for _ in range(2))
    u, v = (rng.uniform(-12, 12, shape) for _ in range(2))
    return x, y, u, v, *(np.full(shape, j) for j in jac)


# --- results equal the raw module's, bit for bit -----------------------------------------------------

# The wrapper passes values through unchanged, so a few hundred cases show
# that it hands over the right arrays in the right order; the kernels'
# numerical breadth is tested on the raw module.
passes = settings(max_examples=200)
values = st.floats(allow_nan=True, allow_infinity=True, width=64)
near = st.floats(-20, 20)


def columns(n, count, elements):
    return st.lists(hnp.arrays(np.float64, n, elements=elements), min_size=count, max_size=count)


@st.composite
def cases(draw, count, elements=near):
    n = draw(st.integers(0, 40))
    return draw(columns(n, count, st.one_of(elements, values) if draw(st.booleans()) else elements))


@passes
@given(cases(12), st.booleans())
def test_pixel_frac_equals_raw(cols, shared):
    if shared:
        edge = [float(c[0]) if c.size else 0.5 for c in cols[:4]]
        got = fenwok.pixel_frac(*edge, *cols[4:])
        want = raw.pixel_frac_shared(edge, *cols[4:])
    else:
        got = fenwok.pixel_frac(*cols)
        want = raw.pixel_frac_each(*cols)
    assert (bits(got) == bits(want)).all()


@passes
@given(cases(8), st.tuples(near, near, st.floats(0, 30)))
def test_enclosed_circle_equals_raw(cols, disk):
    x, y, u, v, *jac = cols
    got = fenwok.enclosed_circle(x, y, u, v, *disk, *jac)
    assert (bits(got) == bits(raw.enclosed_circle(x, y, u, v, *disk, *jac))).all()


@passes
@given(cases(8), st.tuples(*[near] * 9))
def test_strut_equals_raw(cols, strut):
    x, y, u, v, *jac = cols
    got = fenwok.enclosed_strut(x, y, u, v, *strut, *jac)
    assert (bits(got) == bits(raw.enclosed_strut(x, y, u, v, strut, *jac))).all()


@passes
@given(
    st.integers(0, 12).flatmap(lambda n: columns(n, 2, st.floats(-3, 3))),
    hnp.arrays(np.float64, st.integers(0, 9), elements=st.floats(-4, 4)),
    hnp.arrays(np.float64, st.integers(0, 9), elements=st.floats(-4, 4)),
)
def test_mask_equals_raw(poly, grid_x, grid_y):
    grid_x = np.sort(grid_x)
    got = fenwok.poly_grid_contains(*poly, grid_x, grid_y)
    assert got.dtype == np.bool_ and got.shape == (grid_y.size, grid_x.size)
    assert (got == raw.poly_grid_contains(*poly, grid_x, grid_y).astype(bool)).all()


# --- conversions and broadcasting -----------------------------------------------------------------------


def circle(x, y, u, v, *jac, **kw):
    return fenwok.enclosed_circle(x, y, u, v, 0.5, -0.25, 10.0, *jac, **kw)


def test_broadcast_image_grid_with_scalar_jacobian():
    shape = (5, 7)
    x, y, u, v, *jac = pixels(shape)
    want = raw.enclosed_circle(x, y, u, v, 0.5, -0.25, 10.0, *jac).reshape(shape)
    got = circle(x, y, u, v, *SHEAR)
    assert got.shape == shape and (bits(got) == bits(want)).all()
    # A row and a column broadcast into the image, as the grid's x and y would.
    ix, iy = np.arange(7.0), np.arange(5.0)[:, None]
    full_x, full_y = np.broadcast_arrays(ix, iy)
    want = circle(full_x.copy(), full_y.copy(), u, v, *jac)
    assert (bits(circle(ix, iy, u, v, *SHEAR)) == bits(want)).all()


@pytest.mark.parametrize(
    "convert",
    [
        pytest.param(lambda a: a.astype(np.float32).astype(np.float64), id="float32-representable"),
        pytest.param(lambda a: a.astype(">f8"), id="big-endian"),
        pytest.param(lambda a: np.asfortranarray(a), id="fortran"),
        pytest.param(lambda a: np.repeat(a, 2, axis=1)[:, ::2], id="strided"),
        pytest.param(lambda a: a.tolist(), id="nested-list"),
        pytest.param(lambda a: np.frombuffer(b"\0" + a.tobytes(), np.float64, a.size, 1).reshape(a.shape), id="unaligned"),
    ],
)
def test_input_layouts_give_the_same_result(convert):
    shape = (4, 6)
    x, y, u, v, *jac = pixels(shape)
    u = convert(u.astype(np.float32).astype(np.float64))
    ref = circle(x, y, np.array(u, dtype=np.float64), v, *jac)
    assert (bits(circle(x, y, u, v, *jac)) == bits(ref)).all()


@pytest.mark.parametrize(
    "value, as_float",
    [
        (np.arange(6, dtype=np.int64) - 3, None),
        (np.arange(6, dtype=np.uint8), None),
        (np.array([True, False] * 3), None),
        (np.linspace(-3, 3, 6, dtype=np.float16), None),
        (np.array([2**53 + 1] * 6, dtype=np.int64), 2.0**53),  # rounds to nearest
    ],
    ids=["int64", "uint8", "bool", "float16", "int-rounding"],
)
def test_real_dtypes_cast_to_float64(value, as_float):
    x, y, u, v, *jac = pixels(6)
    expect = value.astype(np.float64) if as_float is None else np.full(6, as_float)
    assert (bits(circle(x, y, value, v, *jac)) == bits(circle(x, y, expect, v, *jac))).all()


def test_pixel_frac_edge_forms():
    x, y, u, v, *jac = pixels(8)
    edge = (0.5, -1.0, 0.6, 0.8)
    shared = fenwok.pixel_frac(*edge, u, v, x, y, *jac)
    assert (bits(shared) == bits(raw.pixel_frac_shared(edge, u, v, x, y, *jac))).all()
    # One array among the edge values selects the per-pixel form; the others broadcast.
    each = fenwok.pixel_frac(np.full(8, 0.5), *edge[1:], u, v, x, y, *jac)
    assert (bits(each) == bits(raw.pixel_frac_each(*(np.full(8, e) for e in edge), u, v, x, y, *jac))).all()
    # Python ints as edge values are real numbers, not addresses.
    assert (bits(fenwok.pixel_frac(0, -1, 1, 0, u, v, x, y, *jac))
            == bits(fenwok.pixel_frac(0.0, -1.0, 1.0, 0.0, u, v, x, y, *jac))).all()


def test_scalars_only_give_a_zero_dimensional_result():
    r = fenwok.enclosed_circle(0, 0, 10.0, 0, 0, 0, 10, 1, 0, 0, 1)
    assert r.shape == () and r == 0.5


@pytest.mark.parametrize(
    "call, shape",
    [
        (lambda: circle(*pixels((0,)), ), (0,)),
        (lambda: circle(*pixels((3, 0))), (3, 0)),
        (lambda: fenwok.pixel_frac(0.0, 0.0, 1.0, 0.0, *pixels((2, 0, 4))[2:4], *pixels((4,))[:2], *IDENTITY), (2, 0, 4)),
        (lambda: fenwok.enclosed_strut(*pixels((0, 5))[:4], *STRUT, *IDENTITY), (0, 5)),
        (lambda: fenwok.poly_grid_contains([], [], [0.0, 1.0], [0.5]), (1, 2)),
        (lambda: fenwok.poly_grid_contains([0, 1, 1], [0, 0, 1], [], [0.5, 1.0]), (2, 0)),
    ],
    ids=["circle-0", "circle-3x0", "pixel-frac-2x0x4", "strut-0x5", "poly-no-vertex", "poly-no-column"],
)
def test_empty_inputs_give_empty_results(call, shape):
    r = call()
    assert r.shape == shape and not r.any()


@pytest.mark.parametrize(
    "shape",
    [(40000,), (3, 50000), (5, 7, 1000), (2, 3, 4, 5000), (1, 1, 70000)],
    ids=lambda s: "x".join(map(str, s)),
)
def test_converted_inputs_in_many_blocks(shape):
    # Inputs that need converting are staged block by block; the blocks must
    # tile the result exactly, whatever axis they run along.
    x, y, u, v, *jac = pixels(shape, seed=3)
    row = x[(0,) * (len(shape) - 1)]  # broadcast along all leading axes
    strided = v.tolist() if len(shape) == 1 else np.asfortranarray(v)
    got = circle(row, y.astype(np.float32), u, strided, *SHEAR)
    full = [np.broadcast_to(row, shape).copy(), y.astype(np.float32).astype(np.float64), u, v, *jac]
    assert (bits(got) == bits(circle(*full))).all()


# --- out= -------------------------------------------------------------------------------------------------


def test_out_is_filled_and_returned():
    x, y, u, v, *jac = pixels((3, 4))
    out = np.full((3, 4), -7.0)
    assert circle(x, y, u, v, *jac, out=out) is out
    assert (bits(out) == bits(circle(x, y, u, v, *jac))).all()
    mask = np.full((2, 3), 9, dtype=np.uint8)
    assert fenwok.poly_grid_contains([0, 2, 2, 0], [0, 0, 2, 2], [0.5, 1.5, 2.5], [1.0, 3.0], out=mask) is mask
    assert mask.tolist() == [[1, 1, 0], [0, 0, 0]]


@pytest.mark.parametrize("position", range(8))
def test_out_may_be_any_input(position):
    names = ["x", "y", "u", "v", "dudx", "dudy", "dvdx", "dvdy"]
    arrays = list(pixels((6, 5)))
    want = circle(*arrays)
    arrays[position] = arrays[position].copy()
    out = arrays[position]
    assert circle(*arrays, out=out) is out, names[position]
    assert (bits(out) == bits(want)).all(), names[position]


@pytest.mark.parametrize("shift", [1, -1, -3])
def test_out_overlapping_an_input_elsewhere_is_not_corrupted(shift):
    # u and out are windows of one buffer, shifted by a few elements: computed
    # in place, out[i] would overwrite an element of u that is still to be read.
    n = 40
    store = np.linspace(-12, 12, n + abs(shift))
    u = store[max(shift, 0):][:n]
    out = store[max(-shift, 0):][:n]
    x, y, _, v, *jac = pixels(n)
    want = circle(x, y, u.copy(), v, *jac)
    assert circle(x, y, u, v, *jac, out=out) is out
    assert (bits(out) == bits(want)).all()


@pytest.mark.parametrize(
    "view",
    [lambda out: out[::-1], lambda out: out[0], lambda out: out[:, ::-1]],
    ids=["reversed-rows", "first-row-broadcast", "reversed-columns"],
)
def test_out_under_a_converted_input_is_not_corrupted(view):
    # An input that must be converted but reads out's own memory (a reversed
    # view, a row broadcast down the image) is read whole before out is written.
    shape = (60, 700)
    x, y, u, v, *jac = pixels(shape, seed=4)
    out = u.copy()
    arg = view(out)
    want = circle(x, y, np.array(np.broadcast_to(arg, shape)), v, *jac)
    assert circle(x, y, arg, v, *jac, out=out) is out
    assert (bits(out) == bits(want)).all()


def test_mask_out_overlapping_grid_x_is_not_corrupted():
    # The mask lies over the bytes of grid_x itself, which every row walk reads.
    grid_x = np.linspace(-1, 3, 6)
    grid_y = np.linspace(-0.5, 2.5, 8)
    poly = ([0, 2, 2, 0], [0, 0, 2, 2])
    want = fenwok.poly_grid_contains(*poly, grid_x.copy(), grid_y)
    out = grid_x.view(np.uint8).reshape(8, 6)
    assert fenwok.poly_grid_contains(*poly, grid_x, grid_y, out=out) is out
    assert (out == want).all()


# --- bad input: a clear error, nothing written -----------------------------------------------------------

SHAPE = (3, 4)
X, Y, U, V, *JAC = pixels(SHAPE)


def circle_with(**change):
    args = dict(x=X, y=Y, u=U, v=V, uc=0.0, vc=0.0, radius=10.0, dudx=JAC[0], dudy=JAC[1], dvdx=JAC[2], dvdy=JAC[3])
    args.update(change)
    return (lambda out: fenwok.enclosed_circle(*args.values(), out=out)), np.full(SHAPE, -7.0)


def strut_with(**change):
    args = dict(zip(("diameter", "u1", "v1", "nu1", "nv1", "u2", "v2", "nu2", "nv2"), STRUT)) | change
    return (lambda out: fenwok.enclosed_strut(X, Y, U, V, *args.values(), *JAC, out=out)), np.full(SHAPE, -7.0)


def pixel_frac_with(**change):
    args = dict(u0=0.0, v0=0.0, nu=1.0, nv=0.0, u=U, v=V, x=X, y=Y, dudx=1.0, dudy=0.0, dvdx=0.0, dvdy=1.0) | change
    return (lambda out: fenwok.pixel_frac(*args.values(), out=out)), np.full(SHAPE, -7.0)


def ellipse_with(**change):
    args = dict(uc=0.0, vc=0.0, a=10.0, b=5.0, angle=0.3) | change
    return (lambda out: fenwok.ellipse_frac(U, V, *args.values(), *JAC, out=out)), np.full(SHAPE, -7.0)


def disk_with(**change):
    args = dict(uc=0.0, vc=0.0, radius=10.0) | change
    return (lambda out: fenwok.disk_frac(U, V, *args.values(), *JAC, out=out)), np.full(SHAPE, -7.0)


def with_out(out):
    return (lambda out: fenwok.enclosed_circle(X, Y, U, V, 0.0, 0.0, 10.0, *JAC, out=out)), out


def poly(*args):
    return (lambda out: fenwok.poly_grid_contains(*args, out=out)), np.full(SHAPE, 0xA5, np.uint8)


def readonly():
    a = np.zeros(SHAPE)
    a.flags.writeable = False
    return a


class Odd:
    pass


BAD = [
    ("complex input", circle_with(u=U + 0j), TypeError, "u must hold real numbers"),
    ("object input", circle_with(v=np.array([[Odd()] * 4] * 3)), TypeError, "v must hold real numbers"),
    ("string input", circle_with(dvdy="1"), TypeError, "dvdy must hold real numbers"),
    ("None input", circle_with(x=None), TypeError, "x must hold real numbers"),
    ("datetime input", circle_with(y=np.zeros(SHAPE, "datetime64[s]")), TypeError, "y must hold real numbers"),
    ("ragged list", circle_with(dudx=[[1.0], [1.0, 2.0]]), ValueError, "dudx must be an array"),
    ("no broadcast", circle_with(dudy=np.zeros(5)), ValueError, "dudy of shape (5,) does not broadcast with x of shape (3, 4)"),
    ("no broadcast, 2-D", circle_with(u=np.zeros((2, 4))), ValueError, "u of shape (2, 4)"),
    ("complex scalar", circle_with(radius=1j), TypeError, "radius must hold real numbers"),
    ("array scalar", circle_with(uc=np.zeros(2)), ValueError, "uc must be a single real number"),
    ("None scalar", circle_with(vc=None), TypeError, "vc must hold real numbers"),
    ("huge int scalar", circle_with(radius=10**400), ValueError, "radius = 1"),
    ("strut scalar", strut_with(nv2="x"), TypeError, "nv2 must hold real numbers"),
    # Scalars that must be finite, and radii and semi-axes that must not be negative.
    ("negative radius", disk_with(radius=-1.0), ValueError, "disk_frac(): radius must not be negative, not -1.0"),
    ("NaN radius", disk_with(radius=np.float32("nan")), ValueError, "disk_frac(): radius must be finite, not nan"),
    ("infinite centre", disk_with(vc=-np.inf), ValueError, "disk_frac(): vc must be finite, not -inf"),
    ("negative semi-axis", ellipse_with(b=-2), ValueError, "ellipse_frac(): b must not be negative, not -2.0"),
    ("infinite semi-axis", ellipse_with(a=np.inf), ValueError, "ellipse_frac(): a must be finite, not inf"),
    ("NaN angle", ellipse_with(angle=np.nan), ValueError, "ellipse_frac(): angle must be finite, not nan"),
    ("ellipse array scalar", ellipse_with(angle=[0.1]), ValueError, "ellipse_frac(): angle must be a single real number"),
    ("edge value complex", pixel_frac_with(nu=np.ones(SHAPE) * 1j), TypeError, "nu must hold real numbers"),
    ("edge value no broadcast", pixel_frac_with(v0=np.zeros(7)), ValueError, "with v0 of shape (7,)"),
    ("out float32", with_out(np.zeros(SHAPE, np.float32)), TypeError, "out must have dtype float64"),
    ("out big-endian", with_out(np.zeros(SHAPE, ">f8")), TypeError, "out must have dtype float64"),
    ("out int64", with_out(np.zeros(SHAPE, np.int64)), TypeError, "out must have dtype float64"),
    ("out list", with_out([[0.0] * 4] * 3), TypeError, "out must be a NumPy array"),
    ("out shape", with_out(np.zeros((4, 3))), ValueError, "out must have the result's shape (3, 4)"),
    ("out flat", with_out(np.zeros(12)), ValueError, "out must have the result's shape"),
    ("out strided", with_out(np.zeros((3, 8))[:, ::2]), ValueError, "out must be C-contiguous"),
    ("out fortran", with_out(np.zeros(SHAPE, order="F")), ValueError, "out must be C-contiguous"),
    ("out read-only", with_out(readonly()), ValueError, "out must be writeable"),
    ("out broadcast view", with_out(np.broadcast_to(np.zeros(4), SHAPE)), ValueError, "out must be"),
    # With a mask of the result's shape (3, 4) as the sentinel out, these fail on their inputs.
    ("poly lengths", poly([0, 1, 1], [0, 1], np.arange(4.0), np.arange(3.0)), ValueError, "poly_x and poly_y must have the same length"),
    ("poly 2-D grid", poly([0, 1, 1], [0, 0, 1], np.zeros((1, 4)), np.arange(3.0)), ValueError, "grid_x must be one-dimensional"),
    ("poly complex", poly([0j, 1, 1], [0, 0, 1], np.arange(4.0), np.arange(3.0)), TypeError, "poly_x must hold real numbers"),
    ("poly 2-D rows", poly(np.zeros(1), np.zeros(1), np.arange(4.0), [[0.0]]), ValueError, "grid_y must be one-dimensional"),
]
MASK_BAD = [
    ("mask out float64", np.zeros((3, 4)), TypeError, "out must have dtype bool or uint8"),
    ("mask out int8", np.zeros((3, 4), np.int8), TypeError, "out must have dtype bool or uint8"),
    ("mask out transposed shape", np.zeros((4, 3), np.bool_), ValueError, r"out must have the result's shape \(3, 4\)"),
    ("mask out fortran", np.zeros((3, 4), np.uint8, order="F"), ValueError, "C-contiguous"),
]


def snapshot(out):
    return np.array(out, copy=True, order="C") if isinstance(out, np.ndarray) else out


@pytest.mark.parametrize("case, error, text", [c[1:] for c in BAD], ids=[c[0] for c in BAD])
def test_bad_input_raises_and_leaves_out_untouched(case, error, text):
    # Each case brings its out: the bad one under test, or a valid sentinel.
    call, out = case
    before = snapshot(out)
    with pytest.raises(error) as info:
        call(out)
    assert text in str(info.value)
    assert np.array_equal(np.asarray(out), np.asarray(before))
    if isinstance(out, np.ndarray):
        assert (np.ascontiguousarray(out).view(np.uint8) == before.view(np.uint8)).all()


@pytest.mark.parametrize("out, error, text", [c[1:] for c in MASK_BAD], ids=[c[0] for c in MASK_BAD])
def test_bad_mask_out_raises_and_leaves_it_untouched(out, error, text):
    before = out.copy()
    with pytest.raises(error, match=text):
        fenwok.poly_grid_contains([0, 2, 2], [0, 0, 2], np.arange(4.0), np.arange(3.0), out=out)
    assert (out.view(np.uint8) == before.view(np.uint8)).all()


HUGE = np.broadcast_to(np.float64(1.0), (2**20, 2**20))  # 2**40 elements, stride 0, no memory


@pytest.mark.parametrize(
    "call",
    [
        lambda: fenwok.enclosed_circle(HUGE, 0.0, 0.0, 0.0, 0.0, 0.0, 1.0, *IDENTITY),
        lambda: fenwok.pixel_frac(0.0, 0.0, 1.0, 0.0, 0.0, 0.0, HUGE, 0.0, *IDENTITY),
        lambda: fenwok.enclosed_strut(0.0, 0.0, 0.0, 0.0, *STRUT, 1.0, 0.0, 0.0, HUGE),
        lambda: fenwok.poly_grid_contains([0, 1, 1], [0, 0, 1], HUGE[0], HUGE[:, 0]),
        lambda: fenwok.PixelGrid((2**20, 2**20)),
    ],
    ids=["circle", "pixel-frac", "strut", "poly-mask", "grid"],
)
def test_huge_broadcast_is_refused_before_allocating(call):
    tracemalloc.start()
    try:
        with pytest.raises(ValueError, match=r"1099511627776 elements"):
            call()
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    assert peak < 1 << 20


# The core answers the first argument not in its form with that argument's index (out's is the last),
# and the package checks and converts from there: a wrong index would leave an argument unconverted.
CORE_FORMS = {
    "pixel_frac": (fenwok._core.pixel_frac, "a" * 12),
    "enclosed_circle": (fenwok._core.enclosed_circle, "aaaasssaaaa"),
    "enclosed_strut": (fenwok._core.enclosed_strut, "aaaa" + "s" * 9 + "aaaa"),
    "disk_frac": (fenwok._core.disk_frac, "aasssaaaa"),
    "ellipse_frac": (fenwok._core.ellipse_frac, "aasssssaaaa"),
}


@pytest.mark.parametrize("name", CORE_FORMS)
def test_core_answers_the_first_argument_not_in_its_form(name):
    core, kinds = CORE_FORMS[name]
    good = [np.full(3, 0.5) if k == "a" else 0.5 for k in kinds]
    assert core(*good, None, 1, False).shape == (3,)
    not_in_form = {"a": [0.5, 0.5, 0.5], "s": 1}  # a list for an array, an int for a float
    for k, kind in enumerate(kinds):
        args = list(good)
        args[k] = not_in_form[kind]
        args[-1] = np.zeros(4)  # of another shape: later, so not the answer
        assert core(*args, None, 1, False) == k
    assert core(*good, np.zeros(2), 1, False) == len(kinds)


# --- PixelGrid -------------------------------------------------------------------------------------------


def test_grid_centres_and_jacobians():
    g = fenwok.PixelGrid((3, 5), origin=(2.0, -1.0), jacobian=((0.9, 0.3), (-0.2, 1.1)))
    i, j = 2, 4  # row 2, column 4: x = 4, y = 2
    assert (g.x[i, j], g.y[i, j]) == (4.0, 2.0)
    assert g.u[i, j] == 2.0 + 0.9 * 4 + 0.3 * 2 and g.v[i, j] == -1.0 + -0.2 * 4 + 1.1 * 2
    assert all(a.shape == (3, 5) and a.dtype == np.float64 and a.flags.c_contiguous and not a.flags.writeable
               for a in (g.x, g.y, g.u, g.v, g.dudx, g.dudy, g.dvdx, g.dvdy))
    assert np.allclose(g.det, 0.9 * 1.1 + 0.3 * 0.2)


# (97, 301): many of the core's blocks of generated centres, rows across their boundaries.
@pytest.mark.parametrize("shape, workers", [((6, 7), 1), ((97, 301), 1), ((97, 301), 3)])
def test_grid_methods_are_the_coverage_functions(shape, workers):
    # The grid's centres from the documented formula, not from the grid: its
    # methods read no array of its own, the core makes the centres.
    u0, v0, jac = -3.0, -2.5, (0.9, 0.3, -0.2, 1.1)
    g = fenwok.PixelGrid(shape, origin=(u0, v0), jacobian=(jac[:2], jac[2:]))
    y, x = np.indices(shape, dtype=np.float64)
    u, v = u0 + jac[0] * x + jac[1] * y, v0 + jac[2] * x + jac[3] * y
    j = [np.full(shape, e) for e in jac]
    p, w = (x, y, u, v), {"workers": workers}
    cases = [
        (g.circle(0.2, 0.1, 2.5, **w), fenwok.enclosed_circle(*p, 0.2, 0.1, 2.5, *j)),
        (g.strut(*STRUT, **w), fenwok.enclosed_strut(*p, *STRUT, *j)),
        (g.half_plane(0.1, 0.2, 0.6, -0.8, **w), fenwok.pixel_frac(0.1, 0.2, 0.6, -0.8, u, v, x, y, *j)),
        (g.disk(0.2, 0.1, 2.5, **w), fenwok.disk_frac(u, v, 0.2, 0.1, 2.5, *j)),
        (g.ellipse(0.2, 0.1, 2.5, 1.5, 0.4, **w), fenwok.ellipse_frac(u, v, 0.2, 0.1, 2.5, 1.5, 0.4, *j)),
    ]
    for got, want in cases:
        assert (bits(got) == bits(want)).all()
    out = np.empty(shape)
    assert g.disk(0.2, 0.1, 2.5, out=out) is out and (bits(out) == bits(cases[3][1])).all()
    # A scalar that the package converts (an int) takes the checked path with the same centres.
    assert (bits(g.disk(0, 0.1, 2.5)) == bits(fenwok.disk_frac(u, v, 0.0, 0.1, 2.5, *j))).all()
    # Read, the arrays are those of the formula, made once and read-only.
    assert all((bits(a) == bits(b)).all() for a, b in zip((g.x, g.y, g.u, g.v, g.dudx), (x, y, u, v, j[0])))
    assert g.u is g.u and not g.u.flags.writeable


def test_an_affine_grid_needs_the_output_alone():
    # 20000 x 20000: eight arrays of the grid would take 25.6 GB; the disk
    # reads none of them, its result is 3.2 GB.
    tracemalloc.start()
    try:
        g = fenwok.PixelGrid((20000, 20000), origin=(-10000.0, -10000.0), jacobian=((1.0, 0.3), (0.0, 1.0)))
        frac = g.disk(0.0, 0.0, 10.0)
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    assert peak <= frac.nbytes + (1 << 20)
    assert frac[10000, 7000] == 1.0 and frac[0, 0] == 0.0  # (u, v) = (0, 0) at x = 7000, y = 10000


def test_grid_with_per_pixel_jacobians():
    shape = (4, 5)
    x, y, u, v, *jac = pixels(shape)
    stretch = np.linspace(0.8, 1.2, 5)  # per column
    g = fenwok.PixelGrid(shape, jacobian=((stretch, 0.1), (0.0, 1.0)), centres=(u, v))
    want = fenwok.enclosed_circle(g.x, g.y, u, v, 0.5, -0.25, 10.0, np.broadcast_to(stretch, shape), 0.1, 0.0, 1.0)
    assert (bits(g.circle(0.5, -0.25, 10.0)) == bits(want)).all()
    with pytest.raises(ValueError, match="need the world centres"):
        fenwok.PixelGrid(shape, jacobian=((stretch, 0.1), (0.0, 1.0)))
    with pytest.raises(ValueError, match="needs an affine grid"):
        g.polygon([0, 1, 1], [0, 0, 1])
    with pytest.raises(ValueError, match="dudy of shape"):
        fenwok.PixelGrid(shape, jacobian=((1.0, np.ones(3)), (0.0, 1.0)), centres=(u, v))


GRID = fenwok.PixelGrid((4, 5), origin=(-2.0, -1.5), jacobian=((0.9, 0.3), (-0.2, 1.1)))
SQUARE = ([-1.0, 1.0, 1.0, -1.0], [-1.0, -1.0, 1.0, 1.0])
BAD_GRID = [
    ("three sizes", lambda: fenwok.PixelGrid((2, 3, 4)), ValueError, "PixelGrid(): shape must be (ny, nx)"),
    ("negative size", lambda: fenwok.PixelGrid((-1, 4)), ValueError, "PixelGrid(): ny must not be negative, not -1"),
    ("float size", lambda: fenwok.PixelGrid((4, 2.0)), TypeError, "PixelGrid(): nx must be an integer, not float"),
    ("jacobian rows", lambda: fenwok.PixelGrid((4, 5), jacobian=((1.0, 0.0, 0.0), (0.0, 1.0))), ValueError,
     "PixelGrid(): jacobian must be ((dudx, dudy), (dvdx, dvdy))"),
    ("complex Jacobian entry", lambda: fenwok.PixelGrid((4, 5), jacobian=((1.0, 0.0), (1j, 1.0))), TypeError,
     "PixelGrid(): dvdx must hold real numbers"),
    # Broadcasts with the shape, but not to it: the grid's shape is fixed.
    ("Jacobian entry of more dimensions", lambda: fenwok.PixelGrid((4, 5), jacobian=((np.ones((2, 4, 5)), 0.0), (0.0, 1.0)),
     centres=(0.0, 0.0)), ValueError, "PixelGrid(): dudx of shape (2, 4, 5) does not broadcast to the shape (4, 5)"),
    ("string origin", lambda: fenwok.PixelGrid((4, 5), origin=("0", 0.0)), TypeError, "PixelGrid(): u0 must hold real numbers"),
    ("array origin", lambda: fenwok.PixelGrid((4, 5), origin=(0.0, [1.0, 2.0])), ValueError,
     "PixelGrid(): v0 must be a single real number"),
    ("centre of another shape", lambda: fenwok.PixelGrid((4, 5), centres=(np.zeros(5), np.zeros(3))), ValueError,
     "PixelGrid(): centre v of shape (3,) does not broadcast to the shape (4, 5)"),
    ("region out", lambda: GRID.region(SQUARE, out=np.zeros((5, 4))), ValueError,
     "PixelGrid.region(): out must have the result's shape (4, 5)"),
    ("no samples", lambda: GRID.polygon(*SQUARE, samples=0), ValueError, "PixelGrid.polygon(): samples must be positive"),
    ("float samples", lambda: GRID.polygon(*SQUARE, samples=4.0), TypeError, "PixelGrid.polygon(): samples must be an integer"),
    ("vertex lengths", lambda: GRID.polygon([0.0, 1.0, 1.0], [0.0, 1.0]), ValueError,
     "PixelGrid.polygon(): poly_u and poly_v must have the same length, not 3 and 2"),
    ("2-D vertices", lambda: GRID.polygon(np.zeros((3, 1)), np.zeros(3)), ValueError,
     "PixelGrid.polygon(): poly_u must be one-dimensional"),
    ("singular grid", lambda: fenwok.PixelGrid((4, 5), jacobian=((1.0, 2.0), (0.5, 1.0))).polygon(*SQUARE), ValueError,
     "PixelGrid.polygon(): the grid's Jacobian is singular"),
]


@pytest.mark.parametrize("call, error, text", [c[1:] for c in BAD_GRID], ids=[c[0] for c in BAD_GRID])
def test_bad_grid_arguments_raise_naming_them(call, error, text):
    with pytest.raises(error) as info:
        call()
    assert text in str(info.value)


def test_grid_polygon_on_sample_cell_boundaries_is_exact():
    # A rectangle whose sides lie on sample-cell boundaries in the pixel frame,
    # mapped to the world by the grid's own map: every sample cell is wholly
    # inside or outside, so the sampled coverage is the exact overlap.
    a, b, c, d = 0.9, 0.3, -0.2, 1.1
    u0, v0 = 1.5, -2.0
    g = fenwok.PixelGrid((4, 6), origin=(u0, v0), jacobian=((a, b), (c, d)))
    x0, x1, y0, y1 = 1.25, 3.5, 0.375, 2.0  # on the 1/8 cells of pixel edges at k - 0.5
    px, py = np.array([x0, x1, x1, x0]), np.array([y0, y0, y1, y1])
    cov = g.polygon(u0 + a * px + b * py, v0 + c * px + d * py, samples=8)
    cols = np.clip(np.minimum(np.arange(6) + 0.5, x1) - np.maximum(np.arange(6) - 0.5, x0), 0, None)
    rows = np.clip(np.minimum(np.arange(4) + 0.5, y1) - np.maximum(np.arange(4) - 0.5, y0), 0, None)
    assert (cov == rows[:, None] * cols[None, :]).all()
