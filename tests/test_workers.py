"""workers=: every thread count gives the raw module's bits; threads, interrupts and failures per band."""

import os
import subprocess
import sys
import textwrap
import threading

import numpy as np
import pytest

import _fenwok
import fenwok
import raw
from raw import bits

CORES = os.process_cpu_count() or 1
COUNTS = sorted({1, 2, 3, CORES})
# Around the core's chunk sizes (multiples of 64 from 2**14 up) and its
# gather blocks (2048 elements).
SIZES = [1, 2047, 16385, 3 * 16384 + 7, 100_003]


def pixels(n, seed=0):
    rng = np.random.default_rng(seed)
    u, v = rng.uniform(-12, 12, (2, n))
    x, y = rng.uniform(-50, 50, (2, n))
    jac = [1 + rng.uniform(-0.4, 0.4, n), rng.uniform(-0.4, 0.4, n), rng.uniform(-0.4, 0.4, n), 1 + rng.uniform(-0.4, 0.4, n)]
    return u, v, x, y, jac


STRUT = (30.0, -1.0, 0.0, 1.0, 0.2, 1.0, 0.5, 1.0, 0.2)
EDGE = (0.5, -1.0, 0.6, 0.8)


def calls(n, seed=0):
    """(name, fenwok call taking workers, the raw module's result) for every element-wise function."""
    u, v, x, y, jac = pixels(n, seed)
    rng = np.random.default_rng(seed + 1)
    edges = [rng.uniform(-12, 12, n), rng.uniform(-12, 12, n), rng.uniform(-1, 1, n), rng.uniform(-1, 1, n)]
    return [
        ("shared-edge", lambda w: fenwok.pixel_frac(*EDGE, u, v, x, y, *jac, workers=w), raw.pixel_frac_shared(EDGE, u, v, x, y, *jac)),
        ("edge-per-pixel", lambda w: fenwok.pixel_frac(*edges, u, v, x, y, *jac, workers=w), raw.pixel_frac_each(*edges, u, v, x, y, *jac)),
        ("circle", lambda w: fenwok.enclosed_circle(x, y, u, v, 0.5, -0.25, 10.0, *jac, workers=w),
         raw.enclosed_circle(x, y, u, v, 0.5, -0.25, 10.0, *jac)),
        ("strut", lambda w: fenwok.enclosed_strut(x, y, u, v, *STRUT, *jac, workers=w), raw.enclosed_strut(x, y, u, v, STRUT, *jac)),
    ]


@pytest.mark.parametrize("n", SIZES)
def test_every_worker_count_gives_the_raw_bits(n):
    for name, call, want in calls(n):
        for w in COUNTS:
            assert (bits(call(w)) == bits(want)).all(), (name, w)


@pytest.mark.parametrize("workers", COUNTS)
def test_broadcast_inputs_and_out_in_place(workers):
    # A row, a column and a scalar Jacobian are gathered block by block on
    # every worker; out may be one of the inputs.
    shape = (37, 3001)
    x = np.arange(3001.0)
    y = np.arange(37.0)[:, None]
    jac = (0.9, 0.3, -0.2, 1.1)
    u = -1500.0 + jac[0] * x + jac[1] * y
    v = -20.0 + jac[2] * x + jac[3] * y
    full = [np.ascontiguousarray(np.broadcast_to(a, shape)) for a in (x, y, u, v, *jac)]
    want = raw.enclosed_circle(*full[:4], 0.0, 0.0, 700.0, *full[4:]).reshape(shape)
    got = fenwok.enclosed_circle(x, y, u, v, 0.0, 0.0, 700.0, *jac, workers=workers)
    assert (bits(got) == bits(want)).all()
    inplace = full[2].copy()
    fenwok.enclosed_circle(full[0], full[1], inplace, full[3], 0.0, 0.0, 700.0, *full[4:], out=inplace, workers=workers)
    assert (bits(inplace) == bits(want)).all()


@pytest.mark.parametrize("ny, nx", [(1, 5), (700, 300), (1025, 129)])
def test_mask_bands_give_the_raw_bytes(ny, nx):
    rng = np.random.default_rng(ny)
    k = np.arange(300)
    r = 1 + 0.6 * rng.random(300)
    px, py = r * np.cos(2 * np.pi * k / 300), r * np.sin(2 * np.pi * k / 300)
    gx, gy = np.linspace(-2, 2, nx), rng.uniform(-2, 2, ny)
    want = raw.poly_grid_contains(px, py, gx, gy).astype(bool)
    for w in COUNTS:
        assert (fenwok.poly_grid_contains(px, py, gx, gy, workers=w) == want).all(), w


def test_python_threads_each_with_workers_get_the_serial_results():
    n = 40_000
    cases = [calls(n, seed) for seed in range(8)]
    results = {}

    def work(k):
        for _ in range(3):
            results[k] = [bits(call(4)) for _, call, _ in cases[k]]

    threads = [threading.Thread(target=work, args=(k,)) for k in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for k in range(8):
        for (name, _, want), got in zip(cases[k], results[k]):
            assert (got == bits(want)).all(), (k, name)


PATHS = [os.path.dirname(_fenwok.__file__), os.path.dirname(fenwok.__path__[0])]


def run(code, env=None):
    done = subprocess.run(
        [sys.executable, "-c", "import sys\nsys.path[:0] = sys.argv[1:]\n" + textwrap.dedent(code), *PATHS],
        capture_output=True, text=True, env={**os.environ, **(env or {})},
    )
    assert done.returncode == 0, done.stdout + done.stderr
    return done.stdout.splitlines()


@pytest.mark.parametrize("workers", [1, 2])
def test_ctrl_c_stops_a_long_call(workers):
    # A real SIGINT from a timer thread: KeyboardInterrupt, and the elements
    # never begun keep what out held. The call is made long by its size,
    # taken from this machine's own rate: pixels crossed by some 200 edges
    # each cost microseconds, so a call sized for 2 s at the measured rate
    # outlasts the signal at 50 ms by a wide margin on any machine, slow or
    # fast, in little memory. Its chunks (at least 4 per worker) are then
    # long too: the signal is seen after the first one, most never begin.
    lines = run(
        f"""
        import os, signal, threading, time
        import numpy as np
        import fenwok
        # Started with SIGINT ignored (nohup, a background job), Python keeps
        # it ignored: the test needs the interrupt.
        signal.signal(signal.SIGINT, signal.default_int_handler)
        teeth = 100
        comb = (np.repeat(np.linspace(0, 2, teeth), 2), np.tile([0.0, 2.0, 2.0, 0.0], teeth // 2))
        rng = np.random.default_rng(0)
        def call(u, v, out=None):
            return fenwok.polygon_frac(u, v, comb, 1.0, 0.0, 0.0, 1.0, out=out, workers={workers})
        u, v = rng.uniform(0.5, 1.5, (2, 4096))
        start = time.perf_counter()
        call(u, v)
        per_pixel = (time.perf_counter() - start) / u.size
        n = int(min(max(2.0 / per_pixel, 4 * {workers} * 2**14 + 1), 2**24))
        u, v = rng.uniform(0.5, 1.5, (2, n))
        out = np.full(n, -1.0)
        threading.Timer(0.05, os.kill, (os.getpid(), signal.SIGINT)).start()
        try:
            call(u, v, out)
            print("finished")
        except KeyboardInterrupt:
            print("KeyboardInterrupt")
        print(bool((out == -1.0).any()), bool((out >= 0.0).any()))
        """
    )
    assert lines == ["KeyboardInterrupt", "True True"]


@pytest.fixture(scope="module")
def failing_new(tmp_path_factory):
    if "san" in os.environ.get("LD_PRELOAD", ""):
        pytest.skip("the sanitizer runtime owns operator new")
    source = os.path.join(os.path.dirname(__file__), "..", "tools", "failing_new.cpp")
    shim = str(tmp_path_factory.mktemp("shim") / "failing_new.so")
    subprocess.run(["g++", "-O2", "-shared", "-fPIC", "-o", shim, source], check=True)
    return shim


def test_failed_band_says_which_rows_are_complete(failing_new):
    # Rows above y = 0.9 cross 20 teeth and grow their band's crossing list:
    # the first growth fails once. The message lists the complete rows; they
    # hold the mask, and every other row is untouched.
    lines = run(
        f"""
        import ctypes, re
        import numpy as np
        import fenwok
        teeth = 20
        px, py = [0.0], [0.0]
        for t in range(teeth):
            px += [t + 0.2, t + 0.2, t + 0.6, t + 0.6]
            py += [0.5, 1.0, 1.0, 0.5]
        px += [teeth, teeth]; py += [0.5, 0.0]
        px, py = np.array(px), np.array(py)
        gx = np.linspace(-1, teeth + 1, 256)
        gy = np.linspace(0.01, 0.99, 1024)
        want = fenwok.poly_grid_contains(px, py, gx, gy)
        mask = np.full(want.shape, 7, dtype=np.uint8)
        ctypes.CDLL({failing_new!r}).fail_next_new_of_size(32 * 8)
        try:
            fenwok.poly_grid_contains(px, py, gx, gy, out=mask, workers=4)
            print("no error")
        except MemoryError as e:
            text = str(e)
        done = set()
        for a, b in re.findall(r"(\\d+)(?:-(\\d+))?", text.split(";")[1]):
            done.update(range(int(a), int(b or a) + 1))
        rows = np.arange(mask.shape[0])
        complete = np.isin(rows, sorted(done))
        print((mask[complete] == want[complete]).all(), (mask[~complete] == 7).all(), 0 < len(done) < 1024)
        """,
        env={"LD_PRELOAD": failing_new},
    )
    assert lines == ["True True True"]


@pytest.mark.parametrize("value", [0, 1.5, "2", True, [2], fenwok._workers.MAX_WORKERS + 1, -(CORES + 1)])
def test_bad_workers(value):
    x = np.zeros(3)
    with pytest.raises(ValueError, match="workers"):
        fenwok.pixel_frac(0.0, 0.0, 1.0, 0.0, x, x, x, x, 1.0, 0.0, 0.0, 1.0, workers=value)
    with pytest.raises(ValueError, match="workers"):
        with fenwok.set_workers(value):
            pass


def test_negative_workers_count_back_from_the_cores():
    assert fenwok._workers.resolve(-1) == CORES
    assert fenwok._workers.resolve(-CORES) == 1


def test_set_workers_sets_the_default_for_a_block():
    assert fenwok.get_workers() == 1
    with fenwok.set_workers(3):
        assert fenwok.get_workers() == 3
        with fenwok.set_workers(-1):
            assert fenwok.get_workers() == CORES
        assert fenwok.get_workers() == 3
    assert fenwok.get_workers() == 1
