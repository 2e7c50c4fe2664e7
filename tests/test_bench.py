"""The benchmark suite: its NumPy peer is exact, its bounds on T threads are its bounds,
the harness checks before it times, and a tiny run checks every result it times."""

import ctypes
import json
import os
import pathlib
import subprocess
import sys
import types

import numpy as np
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import reference

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "benchmarks"))
import harness  # noqa: E402
import npkernels  # noqa: E402
import report  # noqa: E402
import tables  # noqa: E402
from contenders import (  # noqa: E402
    COVERAGE_AND_WRITE,
    FOUR_WRITTEN,
    GRAD_COVERAGE,
    GRAD_DENSE,
    GRAD_SPARSE,
    PACKAGE_CALLS,
    stream_bound,
    stream_sums,
)
from data import DASK_THREADS  # noqa: E402

edgy = st.one_of(
    st.floats(allow_nan=True, allow_infinity=True),
    st.sampled_from([0.0, -0.0, 0.5, -0.5, 1.0, -1.0, 1e-160, 1e155, 2.0**52]),
    st.floats(-3, 3),
)
pixels = st.lists(st.tuples(*[edgy] * 12), min_size=1, max_size=24)


def columns(rows, k):
    return [np.array([r[j] for r in rows]) for j in range(k)]


def same_bits(got, want):
    return np.array_equal(np.asarray(got).view(np.uint64), np.array(want, dtype=np.float64).view(np.uint64))


def mixed_columns(k, n=20000, seed=6):
    """Random values over many scales with IEEE special values mixed in."""
    rng = np.random.default_rng(seed)
    special = np.array([0.0, -0.0, 0.5, -0.5, 1.0, -1.0, np.nan, np.inf, -np.inf, 1e-170, 1e160, 2.0**52])
    cols = []
    for _ in range(k):
        c = rng.normal(size=n) * rng.choice([1.0, 0.3, 3.0, 1e-3, 1e3], n)
        pick = rng.random(n) < 0.05
        c[pick] = rng.choice(special, pick.sum())
        cols.append(c)
    return cols


def test_numpy_kernels_are_the_transcription_bit_for_bit_in_bulk():
    a = mixed_columns(12)
    rows = list(zip(*(c.tolist() for c in a)))
    assert same_bits(npkernels.pixel_frac(*a), [reference.pixel_frac_1(*r) for r in rows])
    x, y, u, v = a[:4]
    jac = a[8:]
    for uc, vc, radius in [(0.1, -0.2, 1.0), (0.0, 0.0, 0.3), (0.0, 0.0, 0.0), (1.0, 2.0, np.nan)]:
        got = npkernels.enclosed_circle(x, y, u, v, uc, vc, radius, *jac)
        assert same_bits(got, [reference.enclosed_circle_1(*r[:4], uc, vc, radius, *r[8:]) for r in rows])
    s = (3.0, -0.5, 0.1, 1.0, 0.3, 0.4, 0.0, 1.0, 0.3)
    got = npkernels.enclosed_strut(x, y, u, v, *s, *jac)
    assert same_bits(got, [reference.enclosed_strut_1(*r[:4], *s, *r[8:]) for r in rows])


# The bulk test above carries the volume; these let hypothesis hunt for the odd case.
@settings(max_examples=150)
@given(pixels)
def test_numpy_pixel_frac_is_the_transcription_bit_for_bit(rows):
    got = npkernels.pixel_frac(*columns(rows, 12))
    assert same_bits(got, [reference.pixel_frac_1(*r) for r in rows])


@settings(max_examples=150)
@given(pixels, st.tuples(*[edgy] * 9))
def test_numpy_circle_and_strut_are_the_transcription_bit_for_bit(rows, s):
    x, y, u, v, j0, j1, j2, j3 = columns(rows, 8)
    uc, vc, radius = s[:3]
    got = npkernels.enclosed_circle(x, y, u, v, uc, vc, radius, j0, j1, j2, j3)
    want = [reference.enclosed_circle_1(*r[:4], uc, vc, radius, *r[4:8]) for r in rows]
    assert same_bits(got, want)
    got = npkernels.enclosed_strut(x, y, u, v, *s, j0, j1, j2, j3)
    assert same_bits(got, [reference.enclosed_strut_1(*r[:4], *s, *r[4:8]) for r in rows])


def test_numpy_pixel_frac_names_the_case_of_each_pixel():
    # Identity pixel at the origin; each edge picks one case of the raw fraction.
    edges = [(2.0, 0.0, -1.0, 0.0), (0.5, 0.0, 1.0, -1.0), (0.25, 0.0, 1.0, 0.0), (0.5, 0.0, -1.0, 1.0), (-2.0, 0.0, -1.0, 0.0)]
    u0, v0, nu, nv = columns(edges, 4)
    one, zero = np.ones(5), np.zeros(5)
    frac, case = npkernels.pixel_frac(u0, v0, nu, nv, zero, zero, zero, zero, one, zero, zero, one, cases=True)
    assert frac.tolist() == [1.0, 0.125, 0.25, 0.875, 0.0]
    assert sorted(case.tolist()) == [0, 1, 2, 3, 4]


def test_quick_run_checks_everything_it_times(tmp_path):
    out, png = tmp_path / "r.json", tmp_path / "b.png"
    env = dict(os.environ)
    env.setdefault("FENWOK_BUILD", str(ROOT / "build" / "site"))
    # The target-control build takes part only when it is newer than the
    # source: a stale one would be compared with a newer shipped build.
    targets = ROOT / "build" / "targets"
    built = sorted(targets.glob("_fenwok*.so"))
    newest = max(p.stat().st_mtime for p in (ROOT / "src" / "kernels").rglob("*"))
    fresh = built and built[0].stat().st_mtime > newest
    cmd = [sys.executable, str(ROOT / "benchmarks" / "bench.py"), "--quick",
           "--json", str(out), "--png", str(png), "--bounds-dir", str(tmp_path),
           "--targets-build", str(targets if fresh else tmp_path / "none")]  # fmt: skip
    run = subprocess.run(cmd, env=env, capture_output=True, text=True)
    assert run.returncode == 0, run.stdout + run.stderr
    doc = json.loads(out.read_text())
    works = {w["key"]: w for w in doc["workloads"]}
    assert set(works) == set(tables.WORKLOADS)
    counts = harness.worker_counts()
    for key, w in works.items():
        table = tables.WORKLOADS[key].table
        names = {c["name"] for c in w["contenders"]}
        assert all(c["ns_per_point"] > 0 and len(c["samples_ns"]) == 2 for c in w["contenders"]), key
        if table == "kernel":
            assert "fenwok = NumPy transcription, bit for bit" in w["checks"], key
        elif table == "mask":
            for peer in ("shapely", "matplotlib", "skimage", "cv2", "PIL"):
                assert any(c.startswith(f"= {peer} ") for c in w["checks"]), (key, peer)
        elif table == "disk":
            assert "fenwok" in names and any(n.startswith("bound: stream") for n in names), key
            assert any("50-digit arithmetic" in c or "photutils' exact overlap" in c for c in w["checks"]), key
        elif table in ("region", "region_distorted"):
            assert "fenwok" in names and any(n.startswith("bound: ") for n in names), key
            assert any("shapely" in c or "photutils' exact overlap" in c for c in w["checks"]), key
        elif table == "pupil":
            assert "fenwok" in names and any(n.startswith("bound: ") for n in names), key
            assert any(c.startswith("sum of fractions times |det J| = shape.area within") for c in w["checks"]), key
        elif table == "grad":
            assert names == {GRAD_COVERAGE, GRAD_SPARSE, GRAD_DENSE, COVERAGE_AND_WRITE, FOUR_WRITTEN}, key
            assert "the coverage beside the derivatives = PixelGrid.coverage, bit for bit" in w["checks"], key
            assert any(c.startswith("sparse rows times |det J| = central differences of shape.area") for c in w["checks"]), key
        elif table == "distortion":
            assert {"fenwok.pixel_frac", "fenwok", "bound: stream 8 in, 1 out"} == names, key
            assert "fenwok.pixel_frac = the raw module, bit for bit" in w["checks"], key
        elif table == "segments":
            assert "fenwok" in names and any(c["kind"] == "bound" for c in w["contenders"]), key
            assert any(c.startswith(("column sums = the coverage", "phase = the direct sum")) for c in w["checks"]), key
        elif table == "mapping":
            assert names == {"fenwok", "astropy all_pix2world"} or names == {"fenwok", "photutils aperture_photometry (exact)"}, key
            assert any(c.startswith("centres = all_pix2world's within") or c.startswith("= photutils' exact sums within")
                       for c in w["checks"]), key
        elif key == "dask":
            ran = [t for t in DASK_THREADS if t <= harness.cores()]
            assert names == {harness.at_workers("dask map_blocks", t) for t in ran}
            assert any("= one direct call on the whole grid, bit for bit" in c for c in w["checks"])
        else:  # the package at every count beside the bound on as many threads, each count's bits checked
            memset = tables.WORKLOADS[key].contenders == tables.MEMSET_SCALING
            bound = "bound: memset" if memset else "bound: stream 8 in, 1 out"
            assert names == {harness.at_workers(k, t) for k in ("fenwok", bound) for t in counts}, key
            every = f"fenwok on {', '.join(map(str, counts))} threads = "
            assert any(c.startswith(every) and c.endswith(", bit for bit") for c in w["checks"]), key
    # Every target measured, a target of each thread count once per count.
    each = {"each": len(counts)}
    assert len(doc["targets"]) == sum(each.get(t.workers, 1) for t in tables.TARGETS)
    # Unmeasured only what this machine or build lacks: four cores for dask,
    # the target-control build for the scalar loop.
    missing = [t.text for t in tables.TARGETS
               if (t.workload == "dask" and harness.cores() < 4) or (not fresh and tables.SCALAR in (t.numerator, t.denominator))]
    unmeasured = [t["target"] for t in doc["targets"] if t["met"] is None]
    assert sorted(unmeasured) == sorted(missing)
    assert "targets of this run" in run.stdout
    assert png.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    md = report.markdown(doc, tables.WORKLOADS, PACKAGE_CALLS)
    calls = doc["call_overhead_ns"]
    for name, raw in PACKAGE_CALLS.items():
        assert f"| {name} | {calls[name]:,.0f} | {(calls[name] - calls[raw]) / 1000:.2f} |" in md
    for w in doc["workloads"]:
        table = tables.WORKLOADS[w["key"]].table
        if table == "scaling":
            assert f"| {w['title']} | 1 thread | " in md, w["key"]
        elif table in ("pupil", "grad", "segments", "mapping"):
            assert f"| {w['title']} | " in md, w["key"]


@pytest.fixture(scope="module")
def bounds(tmp_path_factory):
    return harness.load_bounds(tmp_path_factory.mktemp("bounds"))


def on_line(n, skew, fill, dtype=np.float64):
    """n elements starting skew elements past a 64-byte line, between guard elements."""
    size = np.dtype(dtype).itemsize
    buf = np.full(n + 2 * 64 // size, fill, dtype)
    start = (-buf.ctypes.data % 64) // size + skew
    return buf, buf[start : start + n], start


# 2**19 + 77 elements: outputs past 4 MiB, written with streaming stores, in
# several chunks on more than one thread.
@pytest.mark.parametrize("n", [0, 1, 9, 1000, 4099, (1 << 19) + 77])
def test_bounds_on_threads_write_what_the_one_thread_loops_write(bounds, n):
    # Chunk ends move to the output's 64-byte lines: skewed outputs move them.
    rng = np.random.default_rng(n)
    keep = [rng.normal(size=n) for _ in range(12)]
    ins = [harness.addr(a) for a in keep]
    table = (ctypes.c_void_p * 12)(*ins)
    nb = 8 * n  # fill's bytes
    runs = {  # one thread, T threads, the output's type, length and initial value, what it must hold
        "stream8": (lambda o: bounds.stream8(*ins[:8], o, n), lambda o, t: bounds.stream8_threads(*ins[:8], o, n, t),
                    np.float64, n, -1.0, stream_sums(keep[:8])),
        "stream12": (lambda o: bounds.stream12(table, o, n), lambda o, t: bounds.stream12_threads(table, o, n, t),
                     np.float64, n, -1.0, stream_sums(keep)),
        "fill": (lambda o: bounds.fill(o, nb, 0), lambda o, t: bounds.fill_threads(o, nb, 0, t), np.uint8, nb, 7,
                 np.zeros(nb, np.uint8)),
    }  # fmt: skip
    for name, (one, on, dtype, size, fill, sums) in runs.items():
        for skew in (0, 1, 5):
            _, want, _ = on_line(size, skew, fill, dtype)
            one(harness.addr(want))
            assert np.array_equal(want.view(np.uint8), sums.view(np.uint8)), (name, skew)
            for threads in (1, 2, 3, 8, 33):
                buf, got, start = on_line(size, skew, fill, dtype)
                on(harness.addr(got), threads)
                assert np.array_equal(got.view(np.uint8), want.view(np.uint8)), (name, skew, threads)
                guards = np.delete(buf, np.arange(start, start + size))
                assert (guards == fill).all(), (name, skew, threads)
    with pytest.raises(RuntimeError, match="0 threads"):
        bounds.stream8_threads(*ins[:8], harness.addr(got), n, 0)


def toy_workload(checks, made):
    """Eight input arrays streamed by the bound on one and on two threads, and by a
    stand-in for fenwok that takes a workers count (the same two-thread loop)."""
    n = 1 << 14
    arrays = [np.arange(n, dtype=np.float64) * k for k in range(8)]

    def data(ctx):
        return types.SimpleNamespace(title="toy", points=n, streamed=arrays)

    def fenwok_on(ctx, d):
        o = np.full(n, -1.0)

        def fn(workers):
            made.append(workers)
            ctx.b.stream8_threads(*map(harness.addr, d.streamed), harness.addr(o), n, workers)
            return o

        return [harness.Contender("fenwok", "fenwok", lambda: fn(1), n),
                harness.Contender("fenwok, 2 workers", "fenwok", fn, n, workers=2)]  # fmt: skip

    def two(ctx, d):
        return stream_bound(ctx, d, workers=2)

    return harness.Workload("toy", data, (fenwok_on, stream_bound, two), checks)


def refuses(d, out):
    assert False, "refused"
    yield


def reads_fenwok_alone(d, out):
    out["fenwok"]
    yield "fenwok read"


@pytest.mark.parametrize("check, says", [(refuses, "refused"), (reads_fenwok_alone, r"no check reads .*2 workers")])
def test_harness_checks_every_output_before_it_times(bounds, check, says):
    made = []
    ctx = harness.Ctx(None, None, bounds, 1.0, 3)
    with pytest.raises(AssertionError, match=says):
        harness.run(ctx, toy_workload((check,), made))
    assert made == [1, 2]  # the untimed calls alone


def test_harness_times_workers_beside_the_bound_on_as_many_threads(bounds):
    made = []

    def same(d, out):
        want = sum(d.streamed[1:], d.streamed[0])  # integers: exact in any order
        assert all(np.array_equal(o, want) for o in out.values())
        yield "all equal"

    ctx = harness.Ctx(None, None, bounds, 1.0, 3)
    w = harness.run(ctx, toy_workload((same,), made))
    assert sorted(made) == [1] * 4 + [2] * 4 and w["checks"] == ["all equal"]
    doc = report.record({}, [w], {}, ())
    rows = {c["name"]: c for c in doc["workloads"][0]["contenders"]}
    one, two = rows["bound: stream 8 in, 1 out"], rows["bound: stream 8 in, 1 out, 2 threads"]
    assert "workers" not in one and two["workers"] == 2 and rows["fenwok, 2 workers"]["workers"] == 2
    for name, bound in (("fenwok", one), ("fenwok, 2 workers", two), (two["name"], two)):
        assert rows[name]["ratio_to_bound"] == rows[name]["ns_per_point"] / bound["ns_per_point"], name
    assert all(len(c["samples_ns"]) == 3 for c in rows.values())


def test_targets_at_each_thread_count_at_all_cores_and_in_microseconds():
    rows = [("fenwok", 1, 6.0), ("bound", 1, 5.0), ("fenwok", 4, 2.0), ("bound", 4, 1.0)]
    doc = {"machine": {"cores": 4}, "call_overhead_ns": {"raw": 500.0, "package": 2500.0},
           "workloads": [{"key": "w", "contenders": [dict(name=harness.at_workers(k, t), workers=t, ns_per_point=ns)
                                                     for k, t, ns in rows]}]}  # fmt: skip
    table = (
        harness.Target("w", "fenwok", "bound", "<=", 1.3, "w, {threads}", workers="each"),
        harness.Target("w", "fenwok", "bound", "<=", 1.3, "w, {threads}", workers="all"),
        harness.Target("call_overhead", "package", "raw", "<=", 2.5, "call", measure="us"),
        harness.Target("w", "fenwok", "bound", "<=", 1.3, "w, one thread"),  # no contender without a count
        harness.Target("not run", "fenwok", "bound", "<=", 1.0, "left out"),
    )
    got = [(text, r, met) for text, r, _, met in report.targets(doc, table)]
    assert got == [("w, 1 thread", 1.2, True), ("w, 4 threads (all cores)", 2.0, False),
                   ("w, 4 threads (all cores)", 2.0, False), ("call", 2.0, True), ("w, one thread", None, None)]  # fmt: skip


def test_readme_shows_the_tables_of_the_committed_results():
    doc = json.loads((ROOT / "benchmarks" / "results.json").read_text())
    assert report.markdown(doc, tables.WORKLOADS, PACKAGE_CALLS) in (ROOT / "README.md").read_text()
