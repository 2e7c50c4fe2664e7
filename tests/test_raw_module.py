"""The raw extension module _fenwok: attributes, signatures, overload dispatch, argument rules, import."""

import importlib
import pathlib
import shutil
import subprocess
import sys

import numpy as np
import pytest

import _fenwok
import raw

INT = "typing.SupportsInt | typing.SupportsIndex"
FLOAT = "typing.SupportsFloat | typing.SupportsIndex"
MAX = 2**64 - 1

KINDS = {
    "poly_grid_contains": ["i"] * 8,
    "pixel_frac#1": ["f"] * 4 + ["i"] * 10,
    "pixel_frac#2": ["i"] * 14,
    "enclosed_circle": ["i"] * 4 + ["f"] * 3 + ["i"] * 6,
    "enclosed_strut": ["i"] * 4 + ["f"] * 9 + ["i"] * 6,
}


def signature(kinds):
    return "(" + ", ".join(f"arg{k}: {INT if c == 'i' else FLOAT}" for k, c in enumerate(kinds)) + ") -> None"


def test_module_attributes():
    assert _fenwok.__doc__ is None
    standard = {"__doc__", "__file__", "__loader__", "__name__", "__package__", "__spec__"}
    assert set(dir(_fenwok)) - standard == {"poly_grid_contains", "pixel_frac", "enclosed_circle", "enclosed_strut"}
    # registration order shows in the module's attribute order
    names = [k for k in vars(_fenwok) if not k.startswith("__")]
    assert names == ["poly_grid_contains", "pixel_frac", "enclosed_circle", "enclosed_strut"]


@pytest.mark.parametrize("name", ["poly_grid_contains", "enclosed_circle", "enclosed_strut"])
def test_single_docstrings(name):
    assert getattr(_fenwok, name).__doc__ == name + signature(KINDS[name]) + "\n"


def test_pixel_frac_docstring_lists_shared_edge_first():
    doc = _fenwok.pixel_frac.__doc__
    assert doc.startswith("pixel_frac(*args, **kwargs)\nOverloaded function.\n\n")
    first = doc.index("1. pixel_frac" + signature(KINDS["pixel_frac#1"]))
    second = doc.index("2. pixel_frac" + signature(KINDS["pixel_frac#2"]))
    assert first < second


# ---------------------------------------------------------------------------
# Dispatch of pixel_frac. A pixel at u = -1.25 with the edge through u = -1,
# pair (1, 0), is covered by 0.25 (U > -1); the per-pixel overload reads its
# edge from arrays that put it at u = -1.5 instead, covering 0.75.


class MyInt(int):
    pass


class MyFloat(float):
    pass


@pytest.fixture
def pixel():
    bufs = {k: raw.Buf([v]) for k, v in dict(u=-1.25, v=0.0, x=0.0, y=0.0, dudx=1.0, dudy=0.0, dvdx=0.0, dvdy=1.0).items()}
    edge = {k: raw.Buf([v]) for k, v in dict(u0=-1.5, v0=0.0, nu=1.0, nv=0.0).items()}
    out = raw.Buf([9.0])
    tail = [b.addr for b in bufs.values()] + [out.addr]

    def call(*first4, n=1, wrap=int):
        out.a[0] = 9.0
        assert _fenwok.pixel_frac(*first4, *map(wrap, tail), wrap(n)) is None
        return out.a[0]

    call.edge_addrs = [b.addr for b in edge.values()]
    call.keep = (bufs, edge, out)  # the addresses stay valid while the fixture lives
    return call


SHARED = 0.25
EACH = 0.75


def test_floats_reach_the_shared_edge_overload(pixel):
    assert pixel(-1.0, 0.0, 1.0, 0.0) == SHARED


def test_float_subclasses_reach_the_shared_edge_overload(pixel):
    assert pixel(MyFloat(-1.0), MyFloat(0.0), MyFloat(1.0), MyFloat(0.0)) == SHARED
    assert pixel(np.float64(-1.0), 0.0, 1.0, 0.0) == SHARED  # numpy's double is a float subclass


def test_fourteen_ints_reach_the_per_pixel_edge_overload(pixel):
    assert pixel(*pixel.edge_addrs) == EACH
    assert pixel(*map(MyInt, pixel.edge_addrs), wrap=MyInt) == EACH


@pytest.mark.parametrize("first4", [(-1, 0, 1, 0), (-1, False, True, 0), (MyInt(-1), 0, 1, 0), (-1, 0.0, 1, 0)])
def test_a_negative_int_among_the_first_four_converts(pixel, first4):
    # neither overload matches without conversion; the conversion pass takes the
    # shared-edge overload with the ints converted to doubles (-1 -> -1.0)
    assert pixel(*first4) == SHARED


def test_an_int_too_large_for_an_address_also_converts(pixel):
    assert pixel(-1, 2**64, 1, 0) == SHARED  # v0 = 2**64 as a double: the edge is vertical, v0 does not matter


# ---------------------------------------------------------------------------
# TypeError texts


def type_error(func, *args, **kwargs):
    with pytest.raises(TypeError) as info:
        func(*args, **kwargs)
    return str(info.value)


def expected_text(name, overloads, args, kwargs=None):
    text = f"{name}(): incompatible function arguments. The following argument types are supported:\n"
    for k, kinds in enumerate(overloads, 1):
        text += f"    {k}. {signature(kinds)}\n"
    text += "\nInvoked with: " + ", ".join(map(repr, args))
    if kwargs:
        text += ("; " if args else "") + "kwargs: " + ", ".join(f"{k}={v!r}" for k, v in kwargs.items())
    return text


PIXEL_FRAC = [KINDS["pixel_frac#1"], KINDS["pixel_frac#2"]]
GOOD_ADDRS = [0] * 9 + [0]


@pytest.mark.parametrize(
    "name, overloads, args, kwargs",
    [
        ("pixel_frac", PIXEL_FRAC, [0.0, 0.0, 1.0, 0.0, 3.0] + [0] * 8 + [0], {}),
        ("pixel_frac", PIXEL_FRAC, [0.0, 0.0, 1.0, 0.0] + [-1] + [0] * 9, {}),
        ("pixel_frac", PIXEL_FRAC, [0.0, 0.0, 1.0, 0.0] + [0] * 9 + [MAX + 1], {}),
        ("pixel_frac", PIXEL_FRAC, [0.0, 0.0, 1.0, 0.0] + [0] * 9, {}),  # 13 arguments
        ("pixel_frac", PIXEL_FRAC, [0.0, 0.0, 1.0, 0.0] + [0] * 11, {}),  # 15 arguments
        ("pixel_frac", PIXEL_FRAC, [0.0, 0.0, 1.0, 0.0] + [0] * 10, {"out": 0}),
        ("pixel_frac", PIXEL_FRAC, [], {"u0": 0.0, "n": 0}),
        ("pixel_frac", PIXEL_FRAC, [None, 0.0, 1.0, 0.0] + [0] * 10, {}),
        ("pixel_frac", PIXEL_FRAC, ["0", 0.0, 1.0, 0.0] + [0] * 10, {}),
        ("poly_grid_contains", [KINDS["poly_grid_contains"]], [3.0] * 8, {}),
        ("poly_grid_contains", [KINDS["poly_grid_contains"]], [0] * 7, {}),
        ("poly_grid_contains", [KINDS["poly_grid_contains"]], [0] * 9, {}),
        ("poly_grid_contains", [KINDS["poly_grid_contains"]], [0] * 7 + [None], {}),
        ("poly_grid_contains", [KINDS["poly_grid_contains"]], [0] * 7 + ["0"], {}),
        ("poly_grid_contains", [KINDS["poly_grid_contains"]], [0] * 7 + [-1], {}),
        ("enclosed_circle", [KINDS["enclosed_circle"]], [0] * 4 + [0.0, 0.0, None] + [0] * 6, {}),
        ("enclosed_circle", [KINDS["enclosed_circle"]], [0] * 4 + [0.0, 0.0, "1"] + [0] * 6, {}),
        ("enclosed_strut", [KINDS["enclosed_strut"]], [0] * 4 + [1.0] * 9 + [0] * 5 + [0.0], {}),
        ("enclosed_strut", [KINDS["enclosed_strut"]], [0] * 4 + [1.0] * 9 + [0] * 6, {"n": 0}),
    ],
)
def test_type_error_text(name, overloads, args, kwargs):
    assert type_error(getattr(_fenwok, name), *args, **kwargs) == expected_text(name, overloads, args, kwargs)


# ---------------------------------------------------------------------------
# The int range, on poly_grid_contains with all counts zero (nothing is read)


@pytest.mark.parametrize("addr", [0, 1, MAX, True, False, MyInt(MAX), np.uint64(MAX), np.int64(5)])
def test_int_positions_accept(addr):
    assert _fenwok.poly_grid_contains(addr, addr, 0, addr, addr, addr, False, 0) is None


@pytest.mark.parametrize("bad", [-1, MAX + 1, 3.0, 0.0, MyFloat(1.0), np.float64(1.0), None, "1", 1j])
def test_int_positions_reject(bad):
    with pytest.raises(TypeError):
        _fenwok.poly_grid_contains(0, 0, 0, 0, 0, 0, 0, bad)
    with pytest.raises(TypeError):
        _fenwok.poly_grid_contains(bad, 0, 0, 0, 0, 0, 0, 0)


def test_float_positions_take_ints():
    # enclosed_circle and enclosed_strut have one overload: ints convert to doubles
    pix = [raw.Buf([v]) for v in (0.0, 0.0, 10.25, 0.0)]
    jac = [raw.Buf([v]) for v in (1.0, 0.0, 0.0, 1.0)]
    out = raw.Buf([9.0])
    assert _fenwok.enclosed_circle(*(b.addr for b in pix), 0, 0, 10, *(b.addr for b in jac), out.addr, 1) is None
    assert out.a[0] == 0.25
    pix[2].a[0] = 0.75
    assert _fenwok.enclosed_strut(*(b.addr for b in pix), 100, -1, 0, 1, 0, 1, 0, 1, 0, *(b.addr for b in jac), out.addr, 1) is None
    assert out.a[0] == 0.75
    # a float position takes a huge int too, as long as it fits a double
    assert _fenwok.enclosed_circle(*(b.addr for b in pix), 0, 0, 2**1000, *(b.addr for b in jac), out.addr, 1) is None
    assert out.a[0] == 1.0
    with pytest.raises(TypeError):
        _fenwok.enclosed_circle(*(b.addr for b in pix), 0, 0, 2**1024, *(b.addr for b in jac), out.addr, 1)


# ---------------------------------------------------------------------------
# Import


def test_reimport_gives_the_same_objects():
    module, functions = _fenwok, dict(vars(_fenwok))
    del sys.modules["_fenwok"]
    try:
        again = importlib.import_module("_fenwok")
        assert again is module
        for name in ("poly_grid_contains", "pixel_frac", "enclosed_circle", "enclosed_strut"):
            assert getattr(again, name) is functions[name]
    finally:
        sys.modules["_fenwok"] = module


def load_under(python, code):
    return subprocess.run([python, "-c", code, _fenwok.__file__], capture_output=True, text=True)


LOAD = """
import importlib.machinery, importlib.util, sys
loader = importlib.machinery.ExtensionFileLoader("_fenwok", sys.argv[1])
spec = importlib.util.spec_from_file_location("_fenwok", sys.argv[1], loader=loader)
try:
    importlib.util.module_from_spec(spec)
except ImportError as e:
    print("ImportError:", e)
    print("VERSION:", sys.version)
else:
    print("imported")
"""


@pytest.mark.skipif(shutil.which("python3.13") is None, reason="python3.13 is not installed")
def test_version_gate_rejects_3_13():
    result = load_under("python3.13", LOAD)
    lines = result.stdout.splitlines()
    version = result.stdout.split("VERSION: ", 1)[1].rstrip("\n")
    assert lines[0] == (
        "ImportError: Python version mismatch: module was compiled for Python 3.14, "
        f"but the interpreter version is incompatible: {version}."
    ), result.stdout + result.stderr
    assert version.startswith("3.13")


def test_version_gate_admits_3_14():
    assert load_under(sys.executable, LOAD).stdout.strip() == "imported"


def test_loaded_as_part_of_a_package_takes_the_dotted_name(tmp_path):
    pkg = tmp_path / "pkg"
    pkg.mkdir()
    (pkg / "__init__.py").write_text("")
    shutil.copy(_fenwok.__file__, pkg / pathlib.Path(_fenwok.__file__).name)
    code = "import sys; sys.path.insert(0, sys.argv[1]); import pkg._fenwok as m; print(m.__name__, sorted(k for k in vars(m) if not k.startswith('_')))"
    result = subprocess.run([sys.executable, "-c", code, str(tmp_path)], capture_output=True, text=True)
    assert result.stdout.strip() == "pkg._fenwok ['enclosed_circle', 'enclosed_strut', 'pixel_frac', 'poly_grid_contains']", result.stderr
