#!/usr/bin/env python3
"""fenwok against the hardware bounds and its peers, in one process.

    python3.14 benchmarks/bench.py [--quick] [--rounds R] [--only KEY...] [--json F] [--png F]
    python3.14 benchmarks/bench.py --markdown RESULTS

Every workload (a row of tables.py) builds its arrays once (data.py), runs
each contender (contenders.py) once untimed and checks what it produced
(checks.py), then times all contenders round-robin, R rounds, each round
starting one contender later (harness.py); the figure reported is the median
of the R times (the minimum is kept in the JSON too). Everything runs on one thread but the scaling table (the
package at 1, 2, 4, 8 and all cores' worker counts beside the bounds on as
many threads) and dask's threaded scheduler on 1 and 4 threads. Nothing
here asserts a time: the run fails only when a result is wrong. The reports (report.py): a table on
the console, benchmarks/results.json, docs/bench.png, and from a results
file the README's tables.

The shipped module is FENWOK_BUILD (default build/site); fenwok's scalar
loop comes from the same source built with target control (build/targets),
loaded under another name and switched to the plain scalar reference loop
("n/a" where that build is missing); the bounds are benchmarks/bounds.cpp,
built with the module's compiler and flags.
"""

import os

# Peers run single-threaded; these must be set before NumPy is imported.
for _var in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS", "NUMEXPR_NUM_THREADS"):
    os.environ[_var] = "1"

import argparse
import gc
import json
import pathlib
import platform
import sys
import time

import numpy as np

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parent
sys.path.insert(0, str(HERE))
import harness  # noqa: E402
import report  # noqa: E402
from contenders import PACKAGE_CALLS, call_overhead  # noqa: E402
from tables import TARGETS, WORKLOADS  # noqa: E402


def cpu_model():
    try:
        for line in open("/proc/cpuinfo"):
            if line.startswith("model name"):
                return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or platform.machine()


def cpu_simd_flags():
    """The vector extensions /proc/cpuinfo lists, as a check on the target Highway picks."""
    want = ("sse4_2", "avx", "avx2", "fma", "avx512f", "avx512dq", "avx512vl", "avx512bw", "asimd", "sve")
    try:
        for line in open("/proc/cpuinfo"):
            if line.startswith(("flags", "Features")):
                have = set(line.split(":", 1)[1].split())
                return [f for f in want if f in have]
    except OSError:
        pass
    return []


def versions():
    out = {"python": platform.python_version(), "numpy": np.__version__}
    for mod in ("photutils", "skimage", "matplotlib", "shapely", "cv2", "PIL"):
        try:
            out[mod] = __import__(mod).__version__
        except Exception as e:  # a peer that is missing is reported, not fatal here
            out[mod] = f"missing ({type(e).__name__})"
    return out


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--quick", action="store_true", help="tiny sizes and two rounds (a smoke test)")
    ap.add_argument("--rounds", type=int, help="timed rounds per workload (default 7, quick 2)")
    ap.add_argument("--only", nargs="*", choices=sorted(WORKLOADS), help="run only these workloads")
    ap.add_argument("--json", type=pathlib.Path, help="default benchmarks/results.json (quick: build/bench/quick.json)")
    ap.add_argument("--png", type=pathlib.Path, help="default docs/bench.png (quick: build/bench/quick.png)")
    ap.add_argument("--build", type=pathlib.Path, default=pathlib.Path(os.environ.get("FENWOK_BUILD", ROOT / "build" / "site")))
    ap.add_argument("--targets-build", type=pathlib.Path, default=ROOT / "build" / "targets")
    ap.add_argument("--bounds-dir", type=pathlib.Path, default=ROOT / "build" / "bench")
    ap.add_argument("--markdown", type=pathlib.Path, metavar="RESULTS", help="print the README tables of a results file and stop")
    args = ap.parse_args(argv)
    if args.markdown:
        print(report.markdown(json.loads(args.markdown.read_text()), WORKLOADS, PACKAGE_CALLS))
        return None
    rounds = args.rounds or (2 if args.quick else 7)
    # A quick run never replaces the committed results.
    args.json = args.json or (ROOT / "build" / "bench" / "quick.json" if args.quick else HERE / "results.json")
    args.png = args.png or (ROOT / "build" / "bench" / "quick.png" if args.quick else ROOT / "docs" / "bench.png")
    scale = 1 / 16 if args.quick else 1.0

    fw, pkg = harness.load_shipped(args.build.resolve())
    tg = harness.load_targets(args.targets_build)
    bounds = harness.load_bounds(args.bounds_dir)
    if tg is not None:
        tlist = [(str(nm), int(b)) for nm, b in tg._targets()]
        simd_short = tlist[0][0]
        simd = f"{simd_short} (first of _targets() of the target-control build; the shipped build dispatches the same way)"
        scalar_src = f"the target-control build {args.targets_build} with _use_target(0)"
    else:
        tlist, simd_short = [], "n/a"
        simd = "n/a (no target-control build: the shipped build's loops are the only ones measured)"
        scalar_src = "n/a"
    machine = dict(cpu=cpu_model(), cores=harness.cores(), cpu_simd_flags=cpu_simd_flags(), simd_target=simd, simd_short=simd_short, targets=tlist, rounds=rounds, statistic="median", quick=args.quick,
                   shipped=str(pathlib.Path(fw.__file__).resolve().relative_to(ROOT, walk_up=True)),
                   scalar_path=scalar_src, bounds_build=bounds.command, versions=versions(),
                   threads="one (OMP/OPENBLAS/MKL threads 1, cv2.setNumThreads(1)), but the scaling table's workers "
                           "and dask's threads")  # fmt: skip
    print(f"shipped build: {machine['shipped']}; scalar path: {scalar_src}", flush=True)
    print(f"bounds built with: {bounds.command}", flush=True)

    ctx = harness.Ctx(fw, tg, bounds, scale, rounds, pkg)
    works = []
    for key in args.only or WORKLOADS:
        t0 = time.perf_counter()
        works.append(harness.run(ctx, WORKLOADS[key]))
        print(f"[{key}: {time.perf_counter() - t0:.1f} s]", file=sys.stderr, flush=True)
        gc.collect()
    overhead = call_overhead(fw, pkg, 2000 if args.quick else 100000)

    doc = report.record(machine, works, overhead, TARGETS)
    print(report.console(doc))
    args.json.parent.mkdir(parents=True, exist_ok=True)
    args.json.write_text(json.dumps(doc, indent=1) + "\n")
    if args.png:
        args.png.parent.mkdir(parents=True, exist_ok=True)
        report.plot(doc, args.png)
    print(f"wrote {args.json} and {args.png}")
    return doc


if __name__ == "__main__":
    main()
