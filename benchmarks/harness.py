"""The benchmarks' harness: the builds under test, the bounds, contenders and their timing.

A workload (a row of tables.py) builds its data once (data.py) and makes its
contenders from it (contenders.py); run() calls every contender once
untimed, hands the outputs to the workload's checks (checks.py), which
assert them, and only then times all contenders round-robin, each round
starting one contender later. The figure reported is the median of the
rounds (the minimum is kept too).
"""

import ctypes
import dataclasses
import gc
import importlib.machinery
import importlib.util
import os
import pathlib
import re
import shlex
import statistics
import subprocess
import sys
import time
from collections.abc import Callable

import numpy as np

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parent


# ---------------------------------------------------------------------------
# The modules under test and the bounds library


def load_shipped(build):
    """The raw module _fenwok and the package fenwok of one build folder."""
    sys.path.insert(0, str(build))
    import _fenwok
    import fenwok
    from fenwok import _core

    # The compiled modules must be this build's; the package's Python files
    # may be links into src/ (a CMake build folder).
    for mod in (_fenwok, _core):
        where = pathlib.Path(mod.__file__).resolve()
        assert where.is_relative_to(build), f"{mod.__name__} comes from {where}, not from {build}"
    return _fenwok, fenwok


def load_extension(folder, pattern, name):
    """The first extension module in folder matching pattern, loaded as name, or None.

    The init symbol comes from the last component of name, so a build's
    module loads beside the shipped one of the same last component.
    """
    found = sorted(pathlib.Path(folder).glob(pattern)) if pathlib.Path(folder).is_dir() else []
    if not found:
        return None
    loader = importlib.machinery.ExtensionFileLoader(name, str(found[0]))
    spec = importlib.util.spec_from_file_location(name, str(found[0]), loader=loader)
    mod = importlib.util.module_from_spec(spec)
    loader.exec_module(mod)
    return mod


def load_targets_core(targets):
    """The targets build's fenwok._core beside its _fenwok, under a name of its own, or None."""
    if targets is None:
        return None
    mod = load_extension(pathlib.Path(targets.__file__).parent / "fenwok", "_core*.so", "fenwok_targets._core")
    return mod if hasattr(mod, "_use_target") else None


def load_targets(build):
    """The target-control build of _fenwok under a name of its own, or None."""
    mod = load_extension(build, "_fenwok*.so", "fenwok_targets._fenwok")
    return mod if hasattr(mod, "_targets") and hasattr(mod, "_use_target") else None


def module_compiler():
    """The compiler and flags of the shipped module, from its CMake cache."""
    cxx, flags = "c++", ["-O3", "-DNDEBUG"]
    cache = ROOT / "build" / "skb" / "CMakeCache.txt"
    if cache.is_file():
        vals = dict(re.findall(r"^(CMAKE_CXX_COMPILER|CMAKE_CXX_FLAGS|CMAKE_CXX_FLAGS_RELEASE):\w+=(.*)$",
                               cache.read_text(), re.M))  # fmt: skip
        cxx = vals.get("CMAKE_CXX_COMPILER") or cxx
        flags = shlex.split(vals.get("CMAKE_CXX_FLAGS", "")) + shlex.split(vals.get("CMAKE_CXX_FLAGS_RELEASE", ""))
    # The module's own options (CMakeLists.txt).
    # -fno-math-errno lets the divider bound's square root vectorise, as
    # Highway's does; no other loop there calls a math function. -pthread
    # for the bounds on T threads.
    return [cxx, *flags, "-ffp-contract=off", "-fno-fast-math", "-fno-math-errno", "-fPIC", "-shared", "-pthread"]


def _threads_status(result, func, args):
    if result != 0:
        raise RuntimeError(f"{func.__name__} could not run on {args[-1]} threads")
    return result


def load_bounds(outdir):
    src = HERE / "bounds.cpp"
    # It takes the stream threshold and the chunks from fenwok's own headers.
    headers = [HERE.parent / "src" / "kernels" / "config.h", HERE.parent / "src" / "bindings" / "pool.h"]
    lib = pathlib.Path(outdir) / "libbounds.so"
    cmd = module_compiler()
    newest = max(p.stat().st_mtime for p in [src, *headers])
    if not lib.exists() or lib.stat().st_mtime < newest:
        lib.parent.mkdir(parents=True, exist_ok=True)
        tmp = lib.with_suffix(f".{os.getpid()}.tmp")
        subprocess.run([*cmd, "-I", str(HERE.parent / "src"), "-o", str(tmp), str(src)], check=True)
        os.replace(tmp, lib)  # atomic: a concurrent run never loads half a file
    b = ctypes.CDLL(str(lib))
    P, N, T = ctypes.c_void_p, ctypes.c_size_t, ctypes.c_uint
    b.stream8.argtypes = [P] * 9 + [N]
    b.stream12.argtypes = [P, P, N]
    b.stream2.argtypes = [P] * 3 + [N]
    b.stream6.argtypes = [P] * 7 + [N]
    b.fill.argtypes = [P, N, ctypes.c_int]
    b.divide.argtypes = [P, P, N, N]
    for f in (b.stream8, b.stream12, b.stream2, b.stream6, b.fill, b.divide):
        f.restype = None
    # The T-thread forms: (the same arguments, threads); they raise when a
    # thread cannot be started.
    b.stream8_threads.argtypes = [*b.stream8.argtypes, T]
    b.stream12_threads.argtypes = [*b.stream12.argtypes, T]
    b.stream6_threads.argtypes = [*b.stream12.argtypes, T]
    b.fill_threads.argtypes = [*b.fill.argtypes, T]
    for f in (b.stream8_threads, b.stream12_threads, b.stream6_threads, b.fill_threads):
        f.restype = ctypes.c_int
        f.errcheck = _threads_status
    b.command = " ".join(cmd)
    return b


def addr(a):
    assert a.flags.c_contiguous
    return a.ctypes.data


def bits(a):
    return np.ascontiguousarray(a, dtype=np.float64).view(np.uint64)


WORKER_STEPS = (1, 2, 4, 8)  # and all cores


def cores():
    """The cores this process may run on."""
    return os.process_cpu_count() or 1


def worker_counts():
    """1, 2, 4, 8 and all the cores this process may run on, as far as there are cores."""
    return sorted({t for t in WORKER_STEPS if t < cores()} | {cores()})


def skipped_counts(cores):
    """The steps of WORKER_STEPS that a machine of that many cores cannot run."""
    return [t for t in WORKER_STEPS if t > cores]


def at_workers(name, workers):
    """A contender's name at a thread count: "fenwok, 4 threads"; the name itself without one."""
    return name if workers is None else f"{name}, {workers} thread{'' if workers == 1 else 's'}"


# ---------------------------------------------------------------------------
# Contenders and timing

# What a contender is; the reports colour and compare by it.
KINDS = ("fenwok", "scalar", "target", "bound", "compute", "peer")


class Contender:
    """One way of doing a workload's job: fn() does it once and returns its output.

    kind is one of KINDS; points is what one call covers (pixels or grid
    points), note what the report says beside it. With workers set, fn takes
    that count, fn(workers), and the contender is compared with the bound of
    the same workers. check(output), where given, asserts the output by
    itself (a bound's); the workload's checks assert all others.
    """

    def __init__(self, name, kind, fn, points, note="", workers=None, check=None):
        if kind not in KINDS:
            raise ValueError(f"contender {name!r}: kind {kind!r} is not one of {KINDS}")
        self.name, self.kind, self.points, self.note, self.workers = name, kind, points, note, workers
        self.fn = fn if workers is None else (lambda: fn(workers))
        self.check = check
        self.samples = []


def time_rounds(contenders, rounds):
    """Round-robin: each round runs every contender once, starting one later than the last."""
    gc.collect()
    gc.disable()
    try:
        k = len(contenders)
        for r in range(rounds):
            for c in contenders[r % k :] + contenders[: r % k]:
                t0 = time.perf_counter_ns()
                c.fn()
                c.samples.append(time.perf_counter_ns() - t0)
    finally:
        gc.enable()


def ns_per_point(c, stat=statistics.median):
    return stat(c.samples) / c.points


# ---------------------------------------------------------------------------
# Workloads


@dataclasses.dataclass(frozen=True)
class Workload:
    """A table entry.

    data(ctx) builds the arrays once and returns an object with at least
    title and points (a data.WorkloadData, with what the contenders and
    checks need besides). Each of contenders is make(ctx, d) -> a
    Contender, a list of them, or None where that way is not available.
    Each of checks is check(d, out) -> check texts, asserting as it goes;
    out maps contender names to their untimed outputs. Each of notes is
    note(d, contenders) -> texts on the timings, after them. Facts worth
    keeping go into d.facts. table names the README table
    (report.TABLES) that shows the workload.
    """

    key: str
    data: Callable
    contenders: tuple
    checks: tuple
    notes: tuple = ()
    table: str | None = None


@dataclasses.dataclass(frozen=True)
class Target:
    """numerator against denominator (contender names in that workload), relation threshold.

    measure "ratio" compares numerator / denominator, "us" the difference
    numerator - denominator in microseconds. relation is "<=", "<" or ">=".
    workers "all" takes both names at the workload's largest thread count
    (harness.at_workers), "each" makes one target of every thread count the
    workload has. The workload "call_overhead" is the call-overhead table.
    A target on a workload not run is left out, one whose contenders are
    missing is reported as not measured.
    """

    workload: str
    numerator: str
    denominator: str
    relation: str
    threshold: float
    text: str
    measure: str = "ratio"
    workers: str | None = None

    def __post_init__(self):
        assert self.measure in ("ratio", "us") and self.workers in (None, "all", "each"), self


class Ctx:
    """What every workload gets: the modules (the raw one, the targets build, the package), the bounds, the scale and the rounds."""

    def __init__(self, fw, tg, bounds, scale, rounds, pkg=None):
        self.fw, self.tg, self.b, self.scale, self.rounds, self.pkg = fw, tg, bounds, scale, rounds, pkg
        self.targets = [(str(name), int(b)) for name, b in tg._targets()] if tg is not None else []

    def scalar(self, call, bits=0):
        """call(module) on one target of the targets build (0: the scalar reference loop).

        Both builds link the same Highway library, whose choice of target is
        process-wide: restricting it for the targets build restricts the
        shipped build too. _use_target(0) afterwards lifts the restriction
        (and leaves only the targets build on its scalar loop).
        """
        tg = self.tg

        def fn():
            tg._use_target(bits)
            try:
                return call(tg)
            finally:
                tg._use_target(0)

        return fn


class Outputs(dict):
    """The untimed outputs by contender name, remembering which were read."""

    def __init__(self, items):
        super().__init__(items)
        self.read = set()

    def __getitem__(self, name):
        self.read.add(name)
        return super().__getitem__(name)

    def get(self, name, default=None):
        return self[name] if name in self else default

    def values(self):
        self.read.update(self)
        return super().values()

    def items(self):
        self.read.update(self)
        return super().items()


def run(ctx, w):
    """Checks and times one workload: a dict of key, title, points, contenders, checks, facts."""
    d = w.data(ctx)
    d.facts = {}
    cs = []
    for make in w.contenders:
        got = make(ctx, d)
        cs += [] if got is None else got if isinstance(got, list) else [got]
    names = [c.name for c in cs]
    assert len(set(names)) == len(names), f"{w.key}: contender names repeat: {names}"
    out = Outputs((c.name, c.fn()) for c in cs)
    checks = [text for check in w.checks for text in check(d, out)]
    for c in cs:
        if c.check is not None:
            c.check(out[c.name])
    unchecked = [c.name for c in cs if c.name not in out.read]
    assert not unchecked, f"{w.key}: no check reads the output of {unchecked}"
    del out
    time_rounds(cs, ctx.rounds)
    checks += [f"timing: {text}" for note in w.notes for text in note(d, cs)]
    return dict(key=w.key, title=d.title, points=d.points, contenders=cs, checks=checks, facts=d.facts)
