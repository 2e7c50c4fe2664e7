#!/usr/bin/env python3
"""fenwok against the hardware bounds and its peers, in one process.

    python3.14 benchmarks/bench.py [--quick] [--rounds R] [--json F] [--png F]

Every workload builds its arrays once, runs each contender once untimed (its
output is kept and checked), then times all contenders round-robin, R rounds,
each round starting one contender later; the figure reported is the median
of the R times (the minimum is kept in the JSON too). Everything runs on one
thread. Nothing here asserts a time: the run fails only when a result is wrong.

Contenders:
- fenwok: the shipped module (FENWOK_BUILD, default build/site), at whatever
  SIMD target it dispatches to on this CPU;
- fenwok's scalar loop: the same source built with target control
  (build/targets), loaded under another name and switched to the plain scalar
  reference loop; "n/a" where that build is missing;
- bounds: a loop that reads the kernel's input arrays and writes its output
  array, and memset, from benchmarks/bounds.cpp built with the module's
  compiler and flags;
- peers: a NumPy transcription (npkernels.py), photutils' exact circular
  overlap, and skimage, matplotlib, shapely, OpenCV and Pillow for masks.
"""

import os

# Peers run single-threaded; these must be set before NumPy is imported.
for _var in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS", "NUMEXPR_NUM_THREADS"):
    os.environ[_var] = "1"

import argparse
import ctypes
import gc
import importlib.machinery
import importlib.util
import json
import math
import pathlib
import platform
import re
import shlex
import statistics
import subprocess
import sys
import time

import numpy as np

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parent
sys.path.insert(0, str(HERE))
import npkernels  # noqa: E402


# ---------------------------------------------------------------------------
# The modules under test and the bounds library


def load_shipped(build):
    sys.path.insert(0, str(build))
    import _fenwok

    return _fenwok


def load_targets(build):
    """The target-control build of _fenwok under a name of its own, or None."""
    found = sorted(pathlib.Path(build).glob("_fenwok*.so")) if pathlib.Path(build).is_dir() else []
    if not found:
        return None
    name = "fenwok_targets._fenwok"  # the init symbol comes from the last component
    loader = importlib.machinery.ExtensionFileLoader(name, str(found[0]))
    spec = importlib.util.spec_from_file_location(name, str(found[0]), loader=loader)
    mod = importlib.util.module_from_spec(spec)
    loader.exec_module(mod)
    if not (hasattr(mod, "_targets") and hasattr(mod, "_use_target")):
        return None
    return mod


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
    # Highway's does; no other loop there calls a math function.
    return [cxx, *flags, "-ffp-contract=off", "-fno-fast-math", "-fno-math-errno", "-fPIC", "-shared"]


def load_bounds(outdir):
    src = HERE / "bounds.cpp"
    lib = pathlib.Path(outdir) / "libbounds.so"
    cmd = module_compiler()
    if not lib.exists() or lib.stat().st_mtime < src.stat().st_mtime:
        lib.parent.mkdir(parents=True, exist_ok=True)
        tmp = lib.with_suffix(f".{os.getpid()}.tmp")
        subprocess.run([*cmd, "-o", str(tmp), str(src)], check=True)
        os.replace(tmp, lib)  # atomic: a concurrent run never loads half a file
    b = ctypes.CDLL(str(lib))
    P, N = ctypes.c_void_p, ctypes.c_size_t
    b.stream8.argtypes = [P] * 9 + [N]
    b.stream12.argtypes = [P, P, N]
    b.fill.argtypes = [P, N, ctypes.c_int]
    b.divide.argtypes = [P, P, N, N]
    for f in (b.stream8, b.stream12, b.fill, b.divide):
        f.restype = None
    b.command = " ".join(cmd)
    return b


def addr(a):
    assert a.flags.c_contiguous
    return a.ctypes.data


def bits(a):
    return np.ascontiguousarray(a, dtype=np.float64).view(np.uint64)


# ---------------------------------------------------------------------------
# Timing


class Contender:
    """One way of doing a workload's job. kind: fenwok, scalar, bound or peer."""

    def __init__(self, name, kind, fn, points, note=""):
        self.name, self.kind, self.fn, self.points, self.note = name, kind, fn, points, note
        self.samples = []


def run_rounds(contenders, rounds):
    """Run each once untimed (its result is returned), then round-robin."""
    results = {c.name: c.fn() for c in contenders}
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
    return results


def ns_per_point(c, stat=statistics.median):
    return stat(c.samples) / c.points


# ---------------------------------------------------------------------------
# Workload data


def random_jacobians(rng, n):
    """Rotated, sheared, anisotropically scaled and sometimes mirrored pixels."""
    th = rng.uniform(0, 2 * np.pi, n)
    s1 = np.exp(rng.uniform(np.log(0.5), np.log(2.0), n))
    s2 = np.exp(rng.uniform(np.log(0.5), np.log(2.0), n))
    sh = rng.uniform(-0.7, 0.7, n)
    mirror = np.where(rng.random(n) < 0.5, -1.0, 1.0)
    c, s = np.cos(th), np.sin(th)
    # R(th) @ [[s1, sh*s2], [0, s2]] @ diag(1, mirror)
    return c * s1, (c * sh * s2 - s * s2) * mirror, s * s1, (s * sh * s2 + c * s2) * mirror


def grid_pixels(side, jac):
    """A side x side image: pixel-frame centres on the integers, world centres by one affine map."""
    y, x = np.divmod(np.arange(side * side, dtype=np.float64), side)
    j00, j01, j10, j11 = jac
    u = j00 * x + j01 * y + 0.125
    v = j10 * x + j11 * y - 0.0625
    ones = np.ones(side * side)
    return dict(x=x, y=y, u=u, v=v, dudx=ones * j00, dudy=ones * j01, dvdx=ones * j10, dvdy=ones * j11)


PIX = ("u", "v", "x", "y", "dudx", "dudy", "dvdx", "dvdy")  # the kernel's array order
CIRC = ("x", "y", "u", "v")  # the circle's and the strut's centre order
JAC = ("dudx", "dudy", "dvdx", "dvdy")


def star(n_vert, cx, cy, r_of_k, phase=0.0):
    k = np.arange(n_vert)
    t = phase + 2 * np.pi * k / n_vert
    r = r_of_k(k)
    return cx + r * np.cos(t), cy + r * np.sin(t)


# ---------------------------------------------------------------------------
# Workloads. Each returns a dict: name, title, points, contenders, and after
# the runs its checks (a list of strings) and any facts worth reporting.


class Ctx:
    def __init__(self, fw, tg, bounds, scale, rounds):
        self.fw, self.tg, self.b, self.scale, self.rounds = fw, tg, bounds, scale, rounds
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


DIV_BLOCK = 512  # doubles: the divider bound's block, in L1
_div_in = np.linspace(1.0, 2.0, DIV_BLOCK)
_div_out = np.zeros(DIV_BLOCK)


def divider_bound(ctx, n):
    reps = max(1, n // DIV_BLOCK)
    fn = lambda: (ctx.b.divide(addr(_div_in), addr(_div_out), DIV_BLOCK, reps), _div_out)[1]  # noqa: E731
    return Contender("bound: 8 divisions + 1 sqrt, in cache", "compute", fn, reps * DIV_BLOCK)


def kernel_contenders(ctx, n, call, bound, numpy_fn, out_arrays, per_target=False, divider=False):
    """fenwok, its scalar loop, the streaming bound and the NumPy transcription.

    per_target adds every SIMD target of the targets build, each with an
    output array of its own; divider the half-plane kernel's divider bound.
    """
    o_fw, o_sc, o_bd = out_arrays

    def fw():
        call(ctx.fw, o_fw)
        return o_fw

    cs = [Contender("fenwok", "fenwok", fw, n)]
    if ctx.tg is not None:

        def sc(m):
            call(m, o_sc)
            return o_sc

        cs.append(Contender("fenwok scalar loop", "scalar", ctx.scalar(sc), n))
        for name, b in ctx.targets if per_target else ():
            if b == 0:
                continue
            o = np.full(n, -1.0)

            def one(m, o=o):
                call(m, o)
                return o

            cs.append(Contender(f"fenwok, target {name} only", "target", ctx.scalar(one, b), n))
    cs.append(Contender(bound[0], "bound", lambda: (bound[1](), o_bd)[1], n))
    if divider:
        cs.append(divider_bound(ctx, n))
    cs.append(Contender("NumPy transcription", "peer", numpy_fn, n))
    return cs


def check_kernel(results, checks, what="NumPy transcription"):
    got = results["fenwok"]
    assert np.array_equal(bits(got), bits(results[what])), f"fenwok differs from the {what}"
    checks.append(f"fenwok = {what}, bit for bit")
    if "fenwok scalar loop" in results:
        assert np.array_equal(bits(got), bits(results["fenwok scalar loop"])), "fenwok differs from its scalar loop"
        checks.append("fenwok = its scalar loop, bit for bit")
    each = [k for k in results if k.startswith("fenwok, target ")]
    for k in each:
        assert np.array_equal(bits(got), bits(results[k])), f"fenwok differs from {k}"
    if each:
        checks.append("fenwok = each SIMD target of the targets build, bit for bit")


def w_pixel_frac_random(ctx):
    n = max(1024, int((1 << 22) * ctx.scale**2))
    rng = np.random.default_rng(61)
    dudx, dudy, dvdx, dvdy = random_jacobians(rng, n)
    fr = npkernels.footprint_radius(dudx, dudy, dvdx, dvdy)
    # One edge through (0.3, -0.2); its covered side points along (nu, -nv).
    u0, v0, phi = 0.3, -0.2, 0.7
    nu, nv = math.cos(phi), math.sin(phi)
    along = rng.uniform(-1000, 1000, n)
    off = rng.uniform(-1.0, 1.0, n) * fr  # the pixel reaches at most 0.71 fr from its centre
    a = dict(u=u0 + along * nv + off * nu, v=v0 + along * nu - off * nv,
             x=rng.uniform(0, 4096, n), y=rng.uniform(0, 4096, n),
             dudx=dudx, dudy=dudy, dvdx=dvdx, dvdy=dvdy)  # fmt: skip
    ins = [addr(a[k]) for k in PIX]
    outs = [np.full(n, -1.0) for _ in range(3)]

    def call(m, o):
        m.pixel_frac(u0, v0, nu, nv, *ins, addr(o), n)

    bound = ("bound: stream 8 in, 1 out", lambda: ctx.b.stream8(*ins, addr(outs[2]), n))
    npfn = lambda: npkernels.pixel_frac(u0, v0, nu, nv, *(a[k] for k in PIX))  # noqa: E731
    cs = kernel_contenders(ctx, n, call, bound, npfn, outs, per_target=True, divider=True)
    res = run_rounds(cs, ctx.rounds)
    checks = []
    check_kernel(res, checks)
    _, case = npkernels.pixel_frac(u0, v0, nu, nv, *(a[k] for k in PIX), cases=True)
    facts = {}
    per = {c.name.removeprefix("fenwok, target ").removesuffix(" only"): ns_per_point(c) for c in cs if c.kind == "target"}
    if per:
        # The shipped module cannot name its target; its speed can.
        t_fw = ns_per_point(cs[0])
        near = min(per, key=lambda k: abs(per[k] - t_fw))
        facts["shipped_runs_like_target"] = near
        checks.append(f"timing: the shipped build runs like target {near} ({t_fw:.3g} against {per[near]:.3g} ns/px)")
    share = np.bincount(case, minlength=5) / n
    assert (share > 0.01).all(), f"a kernel case is missing: {share}"
    checks.append("all five kernel cases hit: " + ", ".join(f"{c} {s:.0%}" for c, s in zip(npkernels.CASES, share)))
    return dict(key="pixel_frac_random", title=f"pixel_frac, shared edge, {n:,} random pixels", points=n,
                contenders=cs, checks=checks, facts={**facts, "case_share": dict(zip(npkernels.CASES, share.tolist()))})  # fmt: skip


def w_pixel_frac_each(ctx):
    n = max(1024, int((1 << 22) * ctx.scale**2))
    rng = np.random.default_rng(62)
    dudx, dudy, dvdx, dvdy = random_jacobians(rng, n)
    fr = npkernels.footprint_radius(dudx, dudy, dvdx, dvdy)
    u, v = rng.uniform(-1000, 1000, n), rng.uniform(-1000, 1000, n)
    phi = rng.uniform(0, 2 * np.pi, n)
    off = rng.uniform(-1.0, 1.0, n) * fr
    a = dict(u0=u - off * np.cos(phi), v0=v + off * np.sin(phi), nu=np.cos(phi), nv=np.sin(phi), u=u, v=v,
             x=rng.uniform(0, 4096, n), y=rng.uniform(0, 4096, n), dudx=dudx, dudy=dudy, dvdx=dvdx, dvdy=dvdy)  # fmt: skip
    keys = ("u0", "v0", "nu", "nv", *PIX)
    ins = [addr(a[k]) for k in keys]
    table = (ctypes.c_void_p * 12)(*ins)
    outs = [np.full(n, -1.0) for _ in range(3)]

    def call(m, o):
        m.pixel_frac(*ins, addr(o), n)

    bound = ("bound: stream 12 in, 1 out", lambda: ctx.b.stream12(table, addr(outs[2]), n))
    cs = kernel_contenders(ctx, n, call, bound, lambda: npkernels.pixel_frac(*(a[k] for k in keys)), outs, divider=True)
    res = run_rounds(cs, ctx.rounds)
    checks = []
    check_kernel(res, checks)
    return dict(key="pixel_frac_each", title=f"pixel_frac, an edge per pixel, {n:,} random pixels", points=n,
                contenders=cs, checks=checks, facts={})  # fmt: skip


IMAGE_JAC = (1.02, 0.05, -0.03, 0.98)  # a mildly sheared, rotated and stretched grid


def w_pixel_frac_image(ctx):
    side = max(32, int(2048 * ctx.scale))
    n = side * side
    a = grid_pixels(side, IMAGE_JAC)
    ins = [addr(a[k]) for k in PIX]
    outs = [np.full(n, -1.0) for _ in range(3)]
    # One edge across the whole image, through its centre.
    u0, v0 = float(a["u"][n // 2 + side // 2]) + 0.3, float(a["v"][n // 2 + side // 2]) - 0.1
    nu, nv = math.cos(0.3), math.sin(0.3)

    def call(m, o):
        m.pixel_frac(u0, v0, nu, nv, *ins, addr(o), n)

    bound = ("bound: stream 8 in, 1 out", lambda: ctx.b.stream8(*ins, addr(outs[2]), n))
    npfn = lambda: npkernels.pixel_frac(u0, v0, nu, nv, *(a[k] for k in PIX))  # noqa: E731
    cs = kernel_contenders(ctx, n, call, bound, npfn, outs, divider=True)
    res = run_rounds(cs, ctx.rounds)
    checks = []
    check_kernel(res, checks)
    # The pixels tile the image's parallelogram, so their fractions add up to
    # the covered part of that parallelogram over one pixel's area.
    import shapely

    j00, j01, j10, j11 = IMAGE_JAC
    lo, hi = -0.5, side - 0.5
    corners = [(j00 * x + j01 * y + 0.125, j10 * x + j11 * y - 0.0625) for x, y in ((lo, lo), (hi, lo), (hi, hi), (lo, hi))]
    big = 10.0 * side
    # Covered: nu*(U - u0) - nv*(V - v0) > 0, the side along (nu, -nv).
    t, w = np.array([nv, nu]), np.array([nu, -nv])
    p0 = np.array([u0, v0])
    half = shapely.Polygon([p0 - big * t, p0 + big * t, p0 + big * t + big * w, p0 - big * t + big * w])
    want = shapely.Polygon(corners).intersection(half).area / abs(j00 * j11 - j01 * j10)
    got = float(res["fenwok"].sum())
    assert abs(got - want) <= 1e-9 * n, f"sum of fractions {got} against the exact area {want}"
    checks.append(f"sum of fractions = exact covered area (shapely) within {abs(got - want):.1e} pixels")
    return dict(key="pixel_frac_image", title=f"pixel_frac, {side}x{side} image crossed by one edge", points=n,
                contenders=cs, checks=checks, facts={})  # fmt: skip


def w_circle(ctx):
    from photutils.geometry import circular_overlap_grid

    side = max(32, int(2048 * ctx.scale))
    n = side * side
    radius = 700.0 * side / 2048
    uc, vc = side / 2 - 0.7, side / 2 + 0.6
    a = grid_pixels(side, (1.0, 0.0, 0.0, 1.0))
    a["u"], a["v"] = a["x"], a["y"]  # identity pixels, as photutils has them
    ins = [addr(a[k]) for k in CIRC]
    jac = [addr(a[k]) for k in JAC]
    outs = [np.full(n, -1.0) for _ in range(3)]

    def call(m, o):
        m.enclosed_circle(*ins, uc, vc, radius, *jac, addr(o), n)

    bound = ("bound: stream 8 in, 1 out", lambda: ctx.b.stream8(*ins, *jac, addr(outs[2]), n))
    npfn = lambda: npkernels.enclosed_circle(*(a[k] for k in CIRC), uc, vc, radius, *(a[k] for k in JAC))  # noqa: E731
    cs = kernel_contenders(ctx, n, call, bound, npfn, outs, per_target=True)
    # photutils centres its circle on the origin; pixel k spans k - 0.5 to k + 0.5.
    ext = (-0.5 - uc, side - 0.5 - uc, -0.5 - vc, side - 0.5 - vc)
    cs.append(Contender("photutils circular_overlap_grid (exact)", "peer",
                        lambda: circular_overlap_grid(*ext, side, side, radius, 1, 1), n))  # fmt: skip
    res = run_rounds(cs, ctx.rounds)
    checks = []
    check_kernel(res, checks)
    got, exact = res["fenwok"], res["photutils circular_overlap_grid (exact)"].ravel()
    # Near the rim fenwok takes the tangent line for the arc; over a pixel
    # (diagonal sqrt 2) the arc leaves the line by at most 2 / (2 radius).
    diff = np.abs(got - exact)
    rim = (got > 0.0) & (got < 1.0)
    assert diff[~rim].max() <= 1e-12 and diff.max() <= 1.0 / radius, f"against photutils: {diff.max()}"
    checks.append(f"= photutils off the rim; on the rim within {diff.max():.1e} (tangent line for the arc, bound 1/radius)")
    area = abs(float(got.sum()) - math.pi * radius * radius) / (math.pi * radius * radius)
    assert area < 1e-4, area
    checks.append(f"sum of fractions = pi r^2 within {area:.1e} relative")
    return dict(key="enclosed_circle", title=f"enclosed_circle, {side}x{side} disk of radius {radius:g}", points=n,
                contenders=cs, checks=checks, facts={"rim_pixels": int(rim.sum())})  # fmt: skip


def w_strut(ctx):
    side = max(32, int(2048 * ctx.scale))
    n = side * side
    a = grid_pixels(side, IMAGE_JAC)
    ins = [addr(a[k]) for k in CIRC]
    jac = [addr(a[k]) for k in JAC]
    outs = [np.full(n, -1.0) for _ in range(3)]
    # Two parallel edges 24 pixels apart across the image, limited to a disk
    # wider than the image.
    cu, cv = float(a["u"].mean()), float(a["v"].mean())
    width, phi = 24.0 * side / 2048, 0.4
    nu, nv = math.cos(phi), math.sin(phi)  # covered side along (nu, -nv)
    s = (1.3 * side, cu - 0.5 * width * nu, cv + 0.5 * width * nv, nu, nv, cu + 0.5 * width * nu, cv - 0.5 * width * nv, nu, nv)

    def call(m, o):
        m.enclosed_strut(*ins, *s, *jac, addr(o), n)

    bound = ("bound: stream 8 in, 1 out", lambda: ctx.b.stream8(*ins, *jac, addr(outs[2]), n))
    npfn = lambda: npkernels.enclosed_strut(*(a[k] for k in CIRC), *s, *(a[k] for k in JAC))  # noqa: E731
    cs = kernel_contenders(ctx, n, call, bound, npfn, outs)
    res = run_rounds(cs, ctx.rounds)
    checks = []
    check_kernel(res, checks)
    got = res["fenwok"]
    assert got.min() >= 0.0 and got.max() <= 1.0 and (got == 1.0).any(), "strut fractions out of range"
    return dict(key="enclosed_strut", title=f"enclosed_strut, {side}x{side} image crossed by a {width:g}-pixel strut",
                points=n, contenders=cs, checks=checks, facts={"near_pixels": int(((got > 0) & (got < 1)).sum())})  # fmt: skip


def mask_workload(ctx, key, title, px, py, strides):
    """poly_grid_contains against memset and the mask peers on a side x side grid.

    The slow peers are timed on every k-th row (k a power of two, from
    strides); their points are the same points of the same grid, and their
    time is divided by the points they tested.
    """
    import cv2
    import matplotlib.path
    import PIL.Image
    import PIL.ImageDraw
    import shapely
    import skimage.draw

    cv2.setNumThreads(1)
    side = max(64, int(4096 * ctx.scale))
    gx = np.arange(side, dtype=np.float64)
    gy = np.arange(side, dtype=np.float64)
    n = side * side
    mask = np.full((side, side), 7, np.uint8)
    bmask = np.full(n, 7, np.uint8)

    def fw():
        ctx.fw.poly_grid_contains(addr(px), addr(py), px.size, addr(gx), addr(gy), addr(mask), side, side)
        return mask

    cs = [Contender("fenwok", "fenwok", fw, n)]
    if ctx.tg is not None:
        o_sc = np.full((side, side), 7, np.uint8)

        def sc(m):
            m.poly_grid_contains(addr(px), addr(py), px.size, addr(gx), addr(gy), addr(o_sc), side, side)
            return o_sc

        cs.append(Contender("fenwok scalar loop", "scalar", ctx.scalar(sc), n))
    cs.append(Contender("bound: memset", "bound", lambda: (ctx.b.fill(addr(bmask), n, 0), bmask)[1], n))

    img = np.zeros((side, side), np.uint8)
    # OpenCV takes fixed-point vertices: 8 fractional bits.
    pts = [np.round(np.stack([px, py], 1) * 256).astype(np.int32)]

    def ocv():
        img.fill(0)
        cv2.fillPoly(img, pts, 1, cv2.LINE_8, 8)
        return img

    cs.append(Contender("cv2.fillPoly", "peer", ocv, n))
    pil = PIL.Image.new("L", (side, side), 0)
    draw = PIL.ImageDraw.Draw(pil)
    verts = list(zip(px.tolist(), py.tolist()))

    def pil_fn():
        pil.paste(0, (0, 0, side, side))
        draw.polygon(verts, fill=1)
        return pil

    cs.append(Contender("PIL ImageDraw.polygon", "peer", pil_fn, n))

    sub = {}
    for name, k in strides.items():
        k = max(1, min(k, side // 8))
        rows = gy[::k]
        sub[name] = k, rows
    path = matplotlib.path.Path(np.stack([px, py], 1), closed=False)
    geom = shapely.Polygon(np.stack([px, py], 1))
    shapely.prepare(geom)
    pts_of = {}
    for name, (k, rows) in sub.items():
        X, Y = np.meshgrid(gx, rows)
        pts_of[name] = X.ravel(), Y.ravel()
    k_sk = sub["skimage"][0]
    sk_poly = np.stack([py / k_sk, px], 1)  # (row, col); a power-of-two scale is exact
    mp_xy = np.stack(pts_of["matplotlib"], 1)
    sh_x, sh_y = pts_of["shapely"]
    cs.append(Contender("skimage.draw.polygon2mask", "peer",
                        lambda: skimage.draw.polygon2mask((sub["skimage"][1].size, side), sk_poly),
                        sub["skimage"][1].size * side, f"1 row in {k_sk}"))  # fmt: skip
    cs.append(Contender("matplotlib Path.contains_points", "peer", lambda: path.contains_points(mp_xy),
                        mp_xy.shape[0], f"1 row in {sub['matplotlib'][0]}"))  # fmt: skip
    cs.append(Contender("shapely.contains_xy (prepared)", "peer", lambda: shapely.contains_xy(geom, sh_x, sh_y),
                        sh_x.size, f"1 row in {sub['shapely'][0]}"))  # fmt: skip
    res = run_rounds(cs, ctx.rounds)

    got = res["fenwok"].copy()
    checks = []
    assert set(np.unique(got).tolist()) <= {0, 1} and got.any(), "mask bytes not 0/1"
    if "fenwok scalar loop" in res:
        assert np.array_equal(got, res["fenwok scalar loop"]), "fenwok differs from its scalar loop"
        checks.append("fenwok = its scalar loop, byte for byte")
    boundary = geom.boundary

    def compare(name, theirs, rows_k, tol):
        ours = got[::rows_k].ravel()
        theirs = np.asarray(theirs, dtype=np.uint8).ravel()
        bad = np.flatnonzero(ours != theirs)
        if bad.size:
            X = np.tile(gx, ours.size // side)[bad]
            Y = np.repeat(gy[::rows_k], side)[bad]
            far = float(shapely.distance(boundary, shapely.points(X, Y)).max())
            assert far <= tol, f"{name}: {bad.size} points differ, up to {far} from an edge (tolerance {tol})"
            checks.append(f"= {name} except {bad.size} points within {far:.2g} of an edge")
        else:
            checks.append(f"= {name} at every point")

    # Exact point-in-polygon peers may disagree only on points on an edge;
    # rasterisers round vertices and choose their own pixel rule.
    compare("shapely", res["shapely.contains_xy (prepared)"], sub["shapely"][0], 1e-9)
    compare("matplotlib", res["matplotlib Path.contains_points"], sub["matplotlib"][0], 1e-9)
    compare("skimage", res["skimage.draw.polygon2mask"], k_sk, 1e-9)
    compare("cv2", res["cv2.fillPoly"], 1, 2.0)
    compare("PIL", np.asarray(res["PIL ImageDraw.polygon"]), 1, 2.0)
    return dict(key=key, title=f"{title} on a {side}x{side} grid", points=n, contenders=cs, checks=checks, facts={})


def w_star(ctx):
    side = max(64, int(4096 * ctx.scale))
    c = side / 2
    px, py = star(12, c + 0.31, c - 0.27, lambda k: np.where(k % 2 == 0, 0.46, 0.2) * side, phase=0.05)
    return mask_workload(ctx, "poly_star", "poly_grid_contains, 12-vertex star", px, py,
                         {"skimage": 16, "matplotlib": 16, "shapely": 16})  # fmt: skip


def w_random_polygon(ctx):
    side = max(64, int(4096 * ctx.scale))
    rng = np.random.default_rng(63)
    c = side / 2
    n_vert = 1000
    jitter = rng.uniform(-0.4, 0.4, n_vert)
    radii = rng.uniform(0.15, 0.48, n_vert) * side
    # Star-shaped about its centre, with strictly increasing angles: simple.
    t = 2 * np.pi * (np.arange(n_vert) + jitter) / n_vert
    px, py = c + 0.13 + radii * np.cos(t), c - 0.21 + radii * np.sin(t)
    return mask_workload(ctx, "poly_random", "poly_grid_contains, 1000-vertex random simple polygon", px, py,
                         {"skimage": 64, "matplotlib": 64, "shapely": 16})  # fmt: skip


WORKLOADS = {
    "pixel_frac_random": w_pixel_frac_random,
    "pixel_frac_each": w_pixel_frac_each,
    "pixel_frac_image": w_pixel_frac_image,
    "enclosed_circle": w_circle,
    "enclosed_strut": w_strut,
    "poly_star": w_star,
    "poly_random": w_random_polygon,
}


# ---------------------------------------------------------------------------
# Call overhead on n = 1


def call_overhead(fw, calls):
    one = np.zeros(16)
    a = addr(one)
    o = addr(np.zeros(16))
    tri_x, tri_y = np.array([0.0, 2.0, 1.0]), np.array([0.0, 0.0, 2.0])
    g = np.array([1.0])
    m = np.zeros(1, np.uint8)
    keep = (one, tri_x, tri_y, g, m)  # noqa: F841
    jobs = {
        "pixel_frac (shared edge)": (fw.pixel_frac, (0.0, 0.0, 1.0, 0.0, *[a] * 8, o, 1)),
        "pixel_frac (edge per pixel)": (fw.pixel_frac, (*[a] * 12, o, 1)),
        "enclosed_circle": (fw.enclosed_circle, (*[a] * 4, 0.0, 0.0, 1.0, *[a] * 4, o, 1)),
        "enclosed_strut": (fw.enclosed_strut, (*[a] * 4, *[1.0] * 9, *[a] * 4, o, 1)),
        "poly_grid_contains": (fw.poly_grid_contains, (addr(tri_x), addr(tri_y), 3, addr(g), addr(g), addr(m), 1, 1)),
    }
    empty = (lambda *args: None, jobs["pixel_frac (shared edge)"][1])
    jobs["(a Python function with 14 arguments, for scale)"] = empty
    try:
        import fenwok

        p1 = np.zeros(1)
        i1 = np.ones(1)
        pix = (p1, p1, p1, p1, i1, p1, p1, i1)
        jobs["fenwok.pixel_frac (NumPy interface, shared edge)"] = (fenwok.pixel_frac, (0.0, 0.0, 1.0, 0.0, *pix))
        jobs["fenwok.enclosed_circle (NumPy interface)"] = (fenwok.enclosed_circle, (*pix[:4], 0.0, 0.0, 1.0, *pix[4:]))
        jobs["fenwok.poly_grid_contains (NumPy interface)"] = (fenwok.poly_grid_contains, (tri_x, tri_y, g, g))
        for f, args in list(jobs.values())[-3:]:
            f(*args)
    except Exception as e:  # the NumPy interface is reported where it works, not required
        print(f"fenwok package not measured: {type(e).__name__}: {e}", file=sys.stderr)
        jobs = {k: v for k, v in jobs.items() if not k.startswith("fenwok.")}
    res = {}
    for name, (f, args) in jobs.items():
        per = []
        for _ in range(5):
            t0 = time.perf_counter_ns()
            for _ in range(calls):
                f(*args)
            per.append((time.perf_counter_ns() - t0) / calls)
        res[name] = statistics.median(per)
    return res


# ---------------------------------------------------------------------------
# Report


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


def fmt_ns(x):
    return f"{x:.3g}" if x < 100 else f"{x:,.0f}"


def report(works, overhead, machine):
    lines = [f"CPU: {machine['cpu']} (flags: {' '.join(machine['cpu_simd_flags'])})",
             f"SIMD target: {machine['simd_target']}",
             f"statistic: median of {machine['rounds']} interleaved rounds, ns per pixel (or grid point)", ""]  # fmt: skip
    for w in works:
        cs = w["contenders"]
        fw = next(c for c in cs if c.kind == "fenwok")
        bd = next(c for c in cs if c.kind == "bound")
        t_fw, t_bd = ns_per_point(fw), ns_per_point(bd)
        lines.append(w["title"])
        lines.append(f"  {'contender':42} {'ns/px':>9} {'min':>9} {'x bound':>8} {'x fenwok':>9}")
        for c in cs:
            t = ns_per_point(c)
            note = f"  ({c.note})" if c.note else ""
            lines.append(f"  {c.name:42} {fmt_ns(t):>9} {fmt_ns(ns_per_point(c, min)):>9} "
                         f"{t / t_bd:>8.2f} {t / t_fw:>9.2f}{note}")  # fmt: skip
        if not any(c.kind == "scalar" for c in cs):
            lines.append(f"  {'fenwok scalar loop':42} {'n/a':>9}")
        for chk in w["checks"]:
            lines.append(chk.replace("timing: ", "  note: ") if chk.startswith("timing: ") else f"  check: {chk}")
        lines.append("")
    lines.append("call overhead, n = 1 (ns per call from a Python loop)")
    for name, ns in overhead.items():
        lines.append(f"  {name:52} {ns:8.0f}")
    return lines


def targets(works):
    """The issue's targets: (text, measured value, how it reads, met or None)."""
    by = {w["key"]: {c.name: ns_per_point(c) for c in w["contenders"]} for w in works}
    out = []

    def ratio(key, a, b, limit, text, kind="at most"):
        # kind: "at most" (a / b <= limit), "below" (a / b < limit) or
        # "speedup" (b / a >= limit).
        if key not in by:
            return
        t = by[key]
        if a not in t or b not in t:
            out.append((text, None, "", None))
            return
        if kind == "speedup":
            r = t[b] / t[a]
            out.append((text, r, f"{b} / {a} = {r:.2f}, needs >= {limit:g}", r >= limit))
        else:
            r = t[a] / t[b]
            op = "<=" if kind == "at most" else "<"
            out.append((text, r, f"{a} / {b} = {r:.2f}, needs {op} {limit:g}", r <= limit if kind == "at most" else r < limit))

    fw, sc, b8 = "fenwok", "fenwok scalar loop", "bound: stream 8 in, 1 out"
    ratio("pixel_frac_random", fw, b8, 1.5, "pixel_frac shared edge, random pixels: at most 1.5x the memory bound")
    ratio("pixel_frac_random", fw, sc, 6.0, "pixel_frac shared edge, random pixels: at least 6x faster than the scalar loop", "speedup")
    ratio("pixel_frac_image", fw, b8, 1.5, "pixel_frac, image: at most 1.5x the memory bound")
    ratio("enclosed_circle", fw, b8, 1.2, "enclosed_circle, disk: at most 1.2x the memory bound")
    ratio("enclosed_circle", fw, "photutils circular_overlap_grid (exact)", 1.0,
          "enclosed_circle, disk: faster than photutils' exact overlap", "below")  # fmt: skip
    ratio("poly_star", fw, "cv2.fillPoly", 1.0, "poly_grid_contains, 12-vertex star: faster than cv2.fillPoly", "below")
    ratio("poly_random", fw, "cv2.fillPoly", 1.0, "poly_grid_contains, 1000 vertices: faster than cv2.fillPoly", "below")
    ratio("poly_star", fw, "bound: memset", 2.0, "poly_grid_contains, 12-vertex star: at most 2x memset")
    return out


def plot(works, machine, path):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    colours = {"fenwok": "#d62728", "scalar": "#ff9896", "target": "#f7b6d2", "bound": "#7f7f7f", "compute": "#c7c7c7",
               "peer": "#1f77b4"}  # fmt: skip
    heights = [len(w["contenders"]) for w in works]
    fig, axes = plt.subplots(len(works), 1, figsize=(9, 0.27 * sum(heights) + 0.8 * len(works) + 0.4),
                             gridspec_kw={"height_ratios": heights}, layout="constrained")  # fmt: skip
    axes = np.atleast_1d(axes)
    for ax, w in zip(axes, works):
        cs = w["contenders"][::-1]
        t = [ns_per_point(c) for c in cs]
        ax.barh(range(len(cs)), t, color=[colours[c.kind] for c in cs])
        ax.set_yticks(range(len(cs)), [c.name for c in cs], fontsize=8)
        ax.set_xscale("log")
        ax.set_xlim(min(t) / 2, max(t) * 6)
        for i, v in enumerate(t):
            ax.text(v * 1.08, i, fmt_ns(v), va="center", fontsize=7)
        ax.set_title(w["title"], fontsize=9, loc="left")
        ax.tick_params(axis="x", labelsize=7)
    axes[-1].set_xlabel("ns per pixel or grid point (log scale, shorter is faster)", fontsize=8)
    fig.suptitle(f"one thread on {machine['cpu']}, SIMD target {machine['simd_short']}", fontsize=9)
    fig.savefig(path, dpi=110)
    plt.close(fig)


def markdown(doc):
    """The README's tables, from a results file."""

    def cell(ws, name, fw):
        c = ws.get(name)
        if c is None:
            return "n/a"
        r = c["ns_per_point"] / fw
        return f"{fmt_ns(c['ns_per_point'])} ({fmt_ns(r)}x)"

    m = doc["machine"]
    out = [f"One thread on {m['cpu']}, SIMD target {m['simd_short']}; median of {m['rounds']} interleaved rounds; "
           "ns per pixel or grid point, and in brackets the time over fenwok's (above 1: fenwok is faster).", ""]  # fmt: skip
    kernel = ["NumPy transcription", "photutils circular_overlap_grid (exact)"]
    masks = ["cv2.fillPoly", "PIL ImageDraw.polygon", "matplotlib Path.contains_points",
             "shapely.contains_xy (prepared)", "skimage.draw.polygon2mask"]  # fmt: skip
    for peers, short, pick in (
        (kernel, ["NumPy", "photutils (exact)"], lambda w: not w["key"].startswith("poly")),
        (masks, ["cv2", "PIL", "matplotlib", "shapely", "skimage"], lambda w: w["key"].startswith("poly")),
    ):
        bound = "memory bound" if peers is kernel else "memset"
        scalar = "scalar loop" if peers is kernel else ""
        extra = ["divider bound (8 divisions + 1 sqrt)", scalar] if scalar else []
        head = ["workload", "fenwok", bound, f"fenwok / {bound}"] + extra + short
        out += ["| " + " | ".join(head) + " |", "|" + "---|" * len(head)]
        for w in filter(pick, doc["workloads"]):
            ws = {c["name"]: c for c in w["contenders"]}
            fw = ws["fenwok"]["ns_per_point"]
            bd = next(c for c in w["contenders"] if c["kind"] == "bound")
            row = [w["title"], fmt_ns(fw), fmt_ns(bd["ns_per_point"]), f"{fw / bd['ns_per_point']:.2f}"]
            if scalar:
                div = ws.get("bound: 8 divisions + 1 sqrt, in cache")
                row.append(fmt_ns(div["ns_per_point"]) if div else "")
                row.append(cell(ws, "fenwok scalar loop", fw))
            row += [cell(ws, p, fw) if p in ws else "" for p in peers]
            out.append("| " + " | ".join(row) + " |")
        out.append("")
    out += ["| target | measured in this run | |", "|---|---|---|"]
    for t in doc["targets"]:
        state = "n/a" if t["met"] is None else ("met" if t["met"] else "**not met**")
        out.append(f"| {t['target']} | {t['measured'] or 'n/a'} | {state} |")
    out += ["", "| call, n = 1 | ns per call |", "|---|---|"]
    out += [f"| {k} | {v:,.0f} |" for k, v in doc["call_overhead_ns"].items()]
    return "\n".join(out)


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
        print(markdown(json.loads(args.markdown.read_text())))
        return None
    rounds = args.rounds or (2 if args.quick else 7)
    # A quick run never replaces the committed results.
    args.json = args.json or (ROOT / "build" / "bench" / "quick.json" if args.quick else HERE / "results.json")
    args.png = args.png or (ROOT / "build" / "bench" / "quick.png" if args.quick else ROOT / "docs" / "bench.png")
    scale = 1 / 16 if args.quick else 1.0

    fw = load_shipped(args.build.resolve())
    tg = load_targets(args.targets_build)
    bounds = load_bounds(args.bounds_dir)
    if tg is not None:
        tlist = [(str(nm), int(b)) for nm, b in tg._targets()]
        simd_short = tlist[0][0]
        simd = f"{simd_short} (first of _targets() of the target-control build; the shipped build dispatches the same way)"
        scalar_src = f"the target-control build {args.targets_build} with _use_target(0)"
    else:
        tlist, simd_short = [], "n/a"
        simd = "n/a (no target-control build: the shipped build's loops are the only ones measured)"
        scalar_src = "n/a"
    machine = dict(cpu=cpu_model(), cpu_simd_flags=cpu_simd_flags(), simd_target=simd, simd_short=simd_short, targets=tlist, rounds=rounds, statistic="median", quick=args.quick,
                   shipped=str(pathlib.Path(fw.__file__).resolve().relative_to(ROOT, walk_up=True)),
                   scalar_path=scalar_src, bounds_build=bounds.command, versions=versions(),
                   threads="one: OMP/OPENBLAS/MKL threads 1, cv2.setNumThreads(1)")  # fmt: skip
    print(f"shipped build: {machine['shipped']}; scalar path: {scalar_src}", flush=True)
    print(f"bounds built with: {bounds.command}", flush=True)

    ctx = Ctx(fw, tg, bounds, scale, rounds)
    works = []
    for key in args.only or WORKLOADS:
        t0 = time.perf_counter()
        works.append(WORKLOADS[key](ctx))
        print(f"[{key}: {time.perf_counter() - t0:.1f} s]", file=sys.stderr, flush=True)
        gc.collect()
    overhead = call_overhead(fw, 2000 if args.quick else 100000)

    lines = report(works, overhead, machine)
    tgt = targets(works)
    lines.append("")
    lines.append("targets of this run")
    for text, _, how, met in tgt:
        state = "n/a" if met is None else ("met" if met else "NOT met")
        lines.append(f"  {state:8} {text}" + (f" ({how})" if how else ""))
    print("\n".join(lines))

    doc = dict(machine=machine, workloads=[], call_overhead_ns=overhead,
               targets=[dict(target=t, value=r, measured=h, met=m) for t, r, h, m in tgt])  # fmt: skip
    for w in works:
        cs = w["contenders"]
        t_fw = ns_per_point(next(c for c in cs if c.kind == "fenwok"))
        t_bd = ns_per_point(next(c for c in cs if c.kind == "bound"))
        doc["workloads"].append(dict(
            key=w["key"], title=w["title"], points=w["points"], checks=w["checks"], facts=w["facts"],
            contenders=[dict(name=c.name, kind=c.kind, points_timed=c.points, note=c.note,
                             ns_per_point=ns_per_point(c), ns_per_point_min=ns_per_point(c, min),
                             ratio_to_bound=ns_per_point(c) / t_bd, ratio_to_fenwok=ns_per_point(c) / t_fw,
                             samples_ns=c.samples) for c in cs]))  # fmt: skip
    args.json.parent.mkdir(parents=True, exist_ok=True)
    args.json.write_text(json.dumps(doc, indent=1) + "\n")
    if args.png:
        args.png.parent.mkdir(parents=True, exist_ok=True)
        plot(works, machine, args.png)
    print(f"wrote {args.json} and {args.png}")
    return doc


if __name__ == "__main__":
    main()
