"""Calls every function of _fenwok and of the package fenwok many times, valid
and invalid, for the leak and reference count checks.

    python tools/stress_calls.py [--refcount] [--calls N] [--failing-new SO]

Every case is a call with its expected outcome: None, TypeError (each way an
argument list can fail to match: arity, keywords, wrong types, out-of-range
ints, conversion hooks that raise) or MemoryError (with --failing-new, the
preloaded tools/failing_new.cpp makes the crossing list's reservation or
growth fail). Each case runs N times (default 10,000).

With --refcount (a debug interpreter), sys.gettotalrefcount() is taken after
a warm-up and again after the N calls; any difference fails the run. Without
it the calls just run, and the sanitizer's leak check at exit does the rest.
The raw module's buffers are ctypes arrays; the package's cases (NumPy
arrays through fenwok._core, every path: the fast one, broadcasting and
conversion, a temporary for an overlapping out, several workers, bad
arguments, a failed band of the mask) run where NumPy imports.
"""

import argparse
import ctypes
import gc
import os
import sys
import weakref

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, os.environ.get("FENWOK_BUILD", "build/site")))

import _fenwok  # noqa: E402

NPIX = 8
U64 = 2**64 - 1


def doubles(values):
    a = (ctypes.c_double * len(values))(*values)
    return a, ctypes.addressof(a)


KEEP = []  # the buffers live as long as the process


def array(values):
    a, addr = doubles(values)
    KEEP.append(a)
    return addr


# Pixels around a disk rim and across two edges: the inside, outside and near
# branches of every kernel.
U = array([-3.0, -1.25, -0.5, 0.0, 0.75, 1.25, 2.9, 49.7])
V = array([0.0, 0.5, -0.25, 0.0, 3.0, -1.0, 0.0, 0.2])
X = array([float(k) for k in range(NPIX)])
Y = array([0.5 * k for k in range(NPIX)])
J0 = array([1.0, 1.0, 0.9, 2.0, 1.0, -1.0, 1.0, 1.0])
J1 = array([0.0, 0.2, 0.0, 0.0, 0.5, 0.0, 0.0, 0.0])
J2 = array([0.0, -0.1, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0])
J3 = array([1.0, 1.0, 1.1, 0.5, 1.0, 1.0, 1.0, 1.0])
EDGE = [array([v] * NPIX) for v in (-1.0, 0.0, 1.0, 0.0)]
OUT = array([0.0] * NPIX)
PIX = [U, V, X, Y, J0, J1, J2, J3]

# A comb: two bar crossings on low rows, 2*teeth crossings on the tooth row.
def comb(teeth):
    xs, ys = [0.0, 2.0 * teeth], [0.0, 0.0]
    for k in reversed(range(teeth)):
        xs += [2.0 * k + 1.5, 2.0 * k + 1.5, 2.0 * k + 0.5, 2.0 * k + 0.5]
        ys += [2.0, 3.0, 3.0, 2.0]
    xs.append(0.0)
    ys.append(2.0)
    return xs, ys


CX, CY = comb(20)
PX, PY = array(CX), array(CY)
GX = array([-1.0, 0.5, 5.5, 100.0])
GY = array([0.5, 1.5, 2.5, 0.5])
MASK = (ctypes.c_uint8 * 16)()
KEEP.append(MASK)
M = ctypes.addressof(MASK)


class MyInt(int):
    pass


class MyFloat(float):
    pass


class Index:
    def __index__(self):
        return OUT


class BadIndex:
    def __index__(self):
        raise ValueError("no index")


class BadFloat:
    def __float__(self):
        raise ValueError("no float")


class LeakyIndex:
    """An address whose conversion leaks a new object (a reference that is
    never released): the checks' own proof that they see a leak made during
    a call, as a reference count drift and as memory that LSan finds
    unreachable at exit."""

    def __index__(self):
        ctypes.pythonapi.Py_IncRef(ctypes.py_object(bytes(bytearray(40))))
        return OUT


def sub_interpreter_failing_import():
    """A sub-interpreter tries to import the module: ImportError, nothing kept."""
    from subinterp import sub_interpreter_import  # tools/, beside this file

    info = sub_interpreter_import(sys.path[:1])
    if info is not None:
        if info.type.__name__ == "ImportError":
            raise ImportError(info.msg)
        raise RuntimeError(info.formatted)


class WrongIndex:
    def __index__(self):
        return 1.5


SQUARE = [array([0.0, 1.0, 1.0, 0.0]), array([0.0, 0.0, 1.0, 1.0]), 4]
poly = [*SQUARE, GX, GY, M, 4, 4]
shared = [0.0, 0.0, 1.0, 0.0, *PIX, OUT, NPIX]
each = [*EDGE, *PIX, OUT, NPIX]
circle = [X, Y, U, V, 0.5, -0.25, 2.0, J0, J1, J2, J3, OUT, NPIX]
strut = [X, Y, U, V, 100.0, -1.0, 0.0, 1.0, 0.0, 1.0, 0.0, 1.0, 0.0, J0, J1, J2, J3, OUT, NPIX]


def at(args, k, value):
    args = list(args)
    args[k] = value
    return args


def cases():
    """(label, function, args, kwargs, expected exception or None)."""
    f = _fenwok
    ok = [
        ("poly square", f.poly_grid_contains, poly),
        ("poly growth", f.poly_grid_contains, [PX, PY, len(CX), GX, GY, M, 4, 4]),
        ("poly empty", f.poly_grid_contains, [U64, U64, 0, U64, U64, U64, False, False]),
        ("pixel_frac shared", f.pixel_frac, shared),
        ("pixel_frac shared, converted ints", f.pixel_frac, [-1, 0, 1, 0, *shared[4:]]),
        ("pixel_frac shared, subclasses", f.pixel_frac, [MyFloat(0.5), 0.0, 1.0, 0.0, *shared[4:-2], MyInt(OUT), True]),
        ("pixel_frac each", f.pixel_frac, each),
        ("pixel_frac each, __index__", f.pixel_frac, at(each, 12, Index())),
        ("circle", f.enclosed_circle, circle),
        ("circle, ints at floats", f.enclosed_circle, at(at(circle, 4, 0), 6, 3)),
        ("circle, n = 0", f.enclosed_circle, at([U64] * 13, 12, 0)[:4] + [0.0] * 3 + [U64] * 5 + [0]),
        ("strut", f.enclosed_strut, strut),
        ("strut, ints and subclasses", f.enclosed_strut, at(at(strut, 4, 100), 5, MyFloat(-1.0))),
    ]
    for label, fn, args in ok:
        yield label, fn, args, {}, None

    funcs = [("poly_grid_contains", f.poly_grid_contains, poly, range(0)),
             ("pixel_frac", f.pixel_frac, shared, range(0, 4)),
             ("enclosed_circle", f.enclosed_circle, circle, range(4, 7)),
             ("enclosed_strut", f.enclosed_strut, strut, range(4, 13))]
    for name, fn, args, floats in funcs:
        ints = [k for k in range(len(args)) if k not in floats]
        bad = [
            ("no arguments", []),
            ("one too few", args[:-1]),
            ("one too many", args + [0]),
            ("float at int", at(args, ints[0], 3.0)),
            ("float at last int", at(args, ints[-1], 1.0)),
            ("None at int", at(args, ints[1], None)),
            ("str at int", at(args, ints[-1], "8")),
            ("-1 at int", at(args, ints[2], -1)),
            ("2**64 at int", at(args, ints[-2], 2**64)),
            ("10**30 at int", at(args, ints[0], 10**30)),
            ("__index__ raises", at(args, ints[0], BadIndex())),
            ("__index__ not an int", at(args, ints[0], WrongIndex())),
        ]
        if floats:
            bad += [
                ("None at float", at(args, floats[0], None)),
                ("str at float", at(args, floats[-1], "1.0")),
                ("10**400 at float", at(args, floats[0], 10**400)),
                ("__float__ raises", at(args, floats[-1], BadFloat())),
            ]
        for label, bargs in bad:
            yield f"{name}: {label}", fn, bargs, {}, TypeError
        yield f"{name}: keyword", fn, args[:-1], {"n": args[-1]}, TypeError
        yield f"{name}: keyword extra", fn, args, {"out": 0}, TypeError


RETURNS = object()  # expected outcome of a package call: a result, no exception


def grad_rows(grid, shape, params, *pixels, **kwargs):
    """The derivatives of PixelGrid.coverage_grad (or, without a grid, of fenwok.coverage_grad on the pixels)."""
    import fenwok

    if grid is None:
        return fenwok.coverage_grad(shape, params, *pixels, **kwargs)[1]
    return grid.coverage_grad(shape, params, **kwargs)[1]


def has_scipy():
    try:
        import scipy.sparse  # noqa: F401
    except ImportError:
        return False
    return True


def grad_case():
    """A pupil and a small grid across it, for the derivatives' cases."""
    import fenwok

    shape = fenwok.Disk(0.0, 0.0, 2.5, name="rim") - fenwok.Polygon([(-0.5, -0.5), (0.5, -0.3), (0.0, 0.6)], name="tri")
    grid = fenwok.PixelGrid((12, 12), origin=(-3.0, -2.9), jacobian=((0.5, 0.1), (0.0, 0.5)))
    return grid, shape, ["shift_u", "rotation", "rim.radius", "tri.vertices"]


def package_cases():
    """(label, function, args, kwargs, expected) for the package's calls through its core."""
    try:
        import numpy as np

        import fenwok
    except ImportError:
        return
    # about as an array: the reference counts are then those of an array
    # the call takes (the package's cases count those, see measure()).
    GRAD_GRID, GRAD_SHAPE, GRAD_PARAMS = grad_case()
    about = np.array([0.1, -0.2])
    rng = np.random.default_rng(3)
    n = 100
    u, v, x, y = (rng.uniform(-3, 3, n) for _ in range(4))
    jac = (1.0, 0.2, -0.1, 0.9)
    full = [np.full(n, j) for j in jac]
    out = np.empty(n)
    KEEP.extend([u, v, x, y, *full, out, about])
    row, col = np.arange(16.0), np.arange(20.0)[:, None]
    ok = [
        ("pixel_frac, fast path", fenwok.pixel_frac, [0.1, 0.0, 1.0, 0.0, u, v, x, y, *full], {}),
        ("pixel_frac, edge per pixel, out", fenwok.pixel_frac, [u, v, 1.0, 0.0, u, v, x, y, *full], {"out": out}),
        ("pixel_frac, broadcast and converted", fenwok.pixel_frac, [0.1, 0, 1, 0, row, col, row.astype(np.float32), col, *jac], {}),
        ("circle, 3 workers", fenwok.enclosed_circle, [x, y, u, v, 0.0, 0.0, 2.0, *full], {"workers": 3}),
        ("circle, out overlapping an input", fenwok.enclosed_circle, [x[1:], y[1:], u[1:], v[1:], 0.0, 0.0, 2.0, *jac], {"out": u[:-1]}),
        ("strut", fenwok.enclosed_strut, [x, y, u, v, 100.0, -1.0, 0.0, 1.0, 0.0, 1.0, 0.0, 1.0, 0.0, *jac], {}),
        ("disk", fenwok.disk_frac, [u, v, 0.0, 0.0, 2.0, *jac], {"workers": 2}),
        ("ellipse", fenwok.ellipse_frac, [u, v, 0.0, 0.0, 2.0, 1.0, 0.3, *jac], {}),
        ("mask, 2 workers", fenwok.poly_grid_contains, [CX, CY, np.linspace(-1, 41, 33), np.linspace(0, 3, 2000)], {"workers": 2, "_scale": 20}),
        # The derivatives' rows (the call returns the coverage beside them), at
        # a tenth of the calls: each finds its shape's boundary anew.
        ("coverage_grad, affine, dense", grad_rows, [GRAD_GRID, GRAD_SHAPE, GRAD_PARAMS], {"about": about, "_scale": 10}),
        ("coverage_grad, pixels of their own", grad_rows, [None, GRAD_SHAPE, GRAD_PARAMS, u, v, *full], {"workers": 2, "_scale": 10}),
    ]
    if has_scipy():  # not for the debug interpreter, which Debian's scipy is not built for
        ok.append(("coverage_grad, affine, sparse, 2 workers", grad_rows, [GRAD_GRID, GRAD_SHAPE, GRAD_PARAMS],
                   {"about": about, "sparse": True, "workers": 2, "_scale": 10}))  # fmt: skip
    for label, fn, args, kwargs in ok:
        yield f"fenwok {label}", fn, args, kwargs, RETURNS
    bad = [
        ("shapes that do not broadcast", fenwok.pixel_frac, [0.0, 0.0, 1.0, 0.0, u, v[:7], x, y, *jac], {}, ValueError),
        ("complex input", fenwok.enclosed_circle, [x, y, u, v.astype(complex), 0.0, 0.0, 1.0, *jac], {}, TypeError),
        ("wrong out", fenwok.enclosed_circle, [x, y, u, v, 0.0, 0.0, 1.0, *jac], {"out": out[:9]}, ValueError),
        ("negative radius", fenwok.disk_frac, [u, v, 0.0, 0.0, -1.0, *jac], {}, ValueError),
        ("workers 0", fenwok.enclosed_circle, [x, y, u, v, 0.0, 0.0, 1.0, *jac], {"workers": 0}, ValueError),
        ("mask, ragged polygon", fenwok.poly_grid_contains, [[0.0, 1.0], [0.0], row, row], {}, ValueError),
        ("coverage_grad, unknown parameter", grad_rows, [GRAD_GRID, GRAD_SHAPE, ["rim.x"]], {"about": about, "_scale": 10}, ValueError),
    ]
    for label, fn, args, kwargs, error in bad:
        yield f"fenwok {label}", fn, args, kwargs, error


# MemoryError: the sizes of the reservation of 16 crossings and of the first
# and second growth, all reached by the comb's tooth row.
OOM = (("reservation", 16 * 8), ("first growth", 32 * 8), ("second growth", 64 * 8))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--refcount", action="store_true")
    ap.add_argument("--calls", type=int, default=10_000)
    ap.add_argument("--failing-new")
    ap.add_argument("--sub-interpreters", action="store_true",
                    help="add a sub-interpreter's failing import, at 1/100 of the calls")
    ap.add_argument("--plant-leak", action="store_true", help="add a leaking call (self-test)")
    opt = ap.parse_args()
    total = getattr(sys, "gettotalrefcount", None)
    if opt.refcount and total is None:
        sys.exit("--refcount needs a debug interpreter (sys.gettotalrefcount)")

    table = list(cases()) + list(package_cases())
    if opt.sub_interpreters:
        table.append(("sub-interpreter import", sub_interpreter_failing_import, [], {}, ImportError))
    if opt.plant_leak:
        table = table[:1] + [("planted leak", _fenwok.pixel_frac, at(each, 12, LeakyIndex()), {}, None)]
    if opt.failing_new:
        fail = ctypes.CDLL(opt.failing_new).fail_next_new_of_size
        fail.argtypes = [ctypes.c_size_t]
        growth = [PX, PY, len(CX), GX, GY, M, 4, 4]
        for label, size in OOM:
            table.append((f"poly MemoryError: {label}", _fenwok.poly_grid_contains, growth,
                          {"_fail": (fail, size)}, MemoryError))
        try:
            import numpy as np

            import fenwok
        except ImportError:
            pass
        else:
            # Bands of rows on two workers; one band's growth fails.
            bands = [np.array(CX), np.array(CY), np.linspace(-1, 41, 33), np.linspace(2.5, 2.9, 2000)]
            KEEP.extend(bands)
            table.append(("fenwok mask MemoryError in a band", fenwok.poly_grid_contains, bands,
                          {"workers": 2, "_fail": (fail, 32 * 8), "_scale": 20}, MemoryError))

    runs = []
    for label, fn, args, kwargs, expect in table:
        hook = kwargs.pop("_fail", None) if expect is MemoryError else None
        # A new interpreter costs milliseconds, and so does a mask split into
        # bands of rows under the sanitizers: those run a fraction of the calls.
        scale = 100 if fn is sub_interpreter_failing_import else kwargs.pop("_scale", 1)

        def once(fn=fn, args=args, kwargs=kwargs, expect=expect, hook=hook):
            if hook is not None:
                hook[0](hook[1])
            if expect is None:
                return fn(*args, **kwargs) is None
            if expect is RETURNS:
                # out itself, or a result nothing else holds: it dies with
                # its last name.
                result = fn(*args, **kwargs)
                if result is kwargs.get("out", RETURNS):
                    return True
                alive = weakref.ref(result)
                del result
                return alive() is None
            try:
                fn(*args, **kwargs)
            except expect:
                return True
            return False

        def run(count, once=once, scale=scale):
            count = -(-count // scale)
            good = 0
            for _ in range(count):
                good += once()
            return good == count

        arrays = [a for a in [*args, *kwargs.values()] if type(a).__name__ == "ndarray"]
        runs.append((label, run, arrays))

    # Warm-up of every case first: caches, specialisation, interned strings.
    for label, run, _ in runs:
        run(200)
    gc.collect()

    def measure(run, count, arrays):
        # Same bookkeeping for every count, so that measure(run, 0) is the
        # cost of measuring itself. NumPy's own extension is a release build,
        # whose references the debug interpreter's total does not count
        # alike, so the package's cases count the references to the arrays
        # they pass instead (and their results must die, see once()).
        if arrays:
            before = sum(map(sys.getrefcount, arrays))
            ok = run(count)
            gc.collect()
            return sum(map(sys.getrefcount, arrays)) - before, ok
        before = total()
        ok = run(count)
        gc.collect()
        return total() - before, ok

    failures = []
    for label, run, arrays in runs:
        if opt.refcount:
            # A leak in a call shows as a drift of at least one reference a
            # call. The interpreter's total also moves now and then by a
            # reference or two of its own (a cache entry made or dropped
            # during the run): a drift below one reference a call is
            # measured again, twice at most, and passes if it goes.
            for _ in range(3):
                base, _ = measure(run, 0, arrays)
                drift, ok = measure(run, opt.calls, arrays)
                drift -= base
                if drift == 0 or abs(drift) >= opt.calls:
                    break
        else:
            ok, drift = run(opt.calls), 0
        status = "ok" if ok and drift == 0 else "FAIL"
        if status == "FAIL":
            failures.append(label)
        print(f"{status:4} {label}: " + ("as expected" if ok else "NOT as expected")
              + (f", reference count drift {drift}" if opt.refcount else ""))
    if failures:
        sys.exit(f"{len(failures)} of {len(table)} cases failed: " + "; ".join(failures))
    print(f"all {len(table)} cases, {opt.calls} calls each"
          + (", no reference count drift" if opt.refcount else ""))


if __name__ == "__main__":
    main()
