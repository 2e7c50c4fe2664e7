"""Threads and sub-interpreters.

Eight threads calling every function at once on arrays of their own must
get exactly what one thread gets calling them in turn; a sub-interpreter's
import of _fenwok fails with a plain ImportError and leaves the main
interpreter's module working. Both run in a fresh interpreter (a subprocess),
so that the module's first calls and its first import happen under test.
"""

import os
import subprocess
import sys
import textwrap

import pytest

import _fenwok

TOOLS = os.path.join(os.path.dirname(__file__), "..", "tools")
PATHS = [os.path.dirname(_fenwok.__file__), os.path.dirname(__file__), TOOLS]


def run(code):
    result = subprocess.run(
        [sys.executable, "-c", "import sys\nsys.path[:0] = sys.argv[1:]\n" + code, *PATHS],
        capture_output=True,
        text=True,
    )
    assert result.returncode == 0, result.stdout + result.stderr
    return result.stdout.splitlines()


# Every thread's work: its own inputs (seeded by its number), all five call
# forms, the bit patterns of every output. Rounds repeat the same calls.
WORK = """
import numpy as np
import _fenwok

N = 1000

def inputs(seed):
    rng = np.random.default_rng(seed)
    def a(scale=3.0):
        return rng.uniform(-scale, scale, N)
    pix = [a(), a(), a(50.0), a(50.0), 1 + a(0.3), a(0.3), a(0.3), 1 + a(0.3)]
    edges = [a(), a(), a(1.0), a(1.0)]
    poly = [rng.uniform(-2, 2, 40), rng.uniform(-2, 2, 40)]
    grid = [np.sort(rng.uniform(-2.5, 2.5, 64)), rng.uniform(-2.5, 2.5, 32)]
    return pix, edges, poly, grid

def work(data):
    pix, edges, poly, grid = data
    p = [b.ctypes.data for b in pix]
    outs = [np.empty(N) for _ in range(4)]
    mask = np.empty(grid[0].size * grid[1].size, dtype=np.uint8)
    o = [b.ctypes.data for b in outs]
    _fenwok.pixel_frac(0.25, -0.5, 0.6, 0.8, *p, o[0], N)
    _fenwok.pixel_frac(*(b.ctypes.data for b in edges), *p, o[1], N)
    _fenwok.enclosed_circle(*p[:4], 0.5, -0.25, 2.0, *p[4:], o[2], N)
    _fenwok.enclosed_strut(*p[:4], 8.0, -1.0, 0.0, 1.0, 0.2, 1.0, 0.5, 1.0, -0.2, *p[4:], o[3], N)
    _fenwok.poly_grid_contains(poly[0].ctypes.data, poly[1].ctypes.data, poly[0].size,
                               grid[0].ctypes.data, grid[1].ctypes.data, mask.ctypes.data,
                               grid[0].size, grid[1].size)
    return b"".join(x.tobytes() for x in outs) + mask.tobytes()
"""


def test_eight_threads_match_a_serial_run():
    out = run(
        WORK
        + textwrap.dedent("""
        import threading

        THREADS, ROUNDS = 8, 25
        sys.setswitchinterval(1e-6)  # switch threads as often as possible
        data = [inputs(seed) for seed in range(THREADS)]
        got = [[] for _ in range(THREADS)]
        start = threading.Barrier(THREADS)

        def body(k):
            start.wait()  # the first calls of the process happen at once
            for _ in range(ROUNDS):
                got[k].append(work(data[k]))

        threads = [threading.Thread(target=body, args=(k,)) for k in range(THREADS)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        serial = [work(d) for d in data]
        for k in range(THREADS):
            assert len(got[k]) == ROUNDS
            assert all(g == serial[k] for g in got[k]), f"thread {k} differs from the serial run"
        assert len(set(serial)) == THREADS  # the inputs really differ
        print("ok")
        """)
    )
    assert out == ["ok"]


# A sub-interpreter's attempt to import the module (tools/subinterp.py).
SUB = """
from subinterp import sub_interpreter_import

def sub_import():
    info = sub_interpreter_import(sys.path[:2])
    assert info is not None, "a sub-interpreter imported _fenwok"
    assert info.type.__name__ == "ImportError", info.formatted
    assert info.msg == "module _fenwok does not support loading in subinterpreters"
    assert "cause" not in info.formatted and "During handling" not in info.formatted, info.formatted
    return True
"""

CHECK = """
import threading

data = inputs(7)
before = work(data)
assert all(sub_import() for _ in range(5))  # each attempt fails alike, none harms the next
done = []
t = threading.Thread(target=lambda: done.append(sub_import()))  # and from another thread
t.start()
t.join()
assert done == [True]
assert work(data) == before and work(inputs(7)) == before
print("ok")
"""


@pytest.mark.parametrize("main_first", [True, False], ids=["main-imports-first", "sub-imports-first"])
def test_sub_interpreter_import_fails_cleanly(main_first):
    if main_first:
        code = WORK + "work(inputs(0))\n" + SUB + CHECK
    else:  # the first import of the process is the sub-interpreter's
        code = SUB + "assert sub_import() and '_fenwok' not in sys.modules\n" + WORK + CHECK
    assert run(code) == ["ok"]
