"""The benchmarks' contenders: make(ctx, d) -> a harness.Contender, a list of them, or None where that way is missing.

d is a workload's data (data.py); the checks (checks.py) find each
contender's output under its name. Where things live:

- fenwok: the shipped raw module (shipped) and its core (disk_shipped,
  disk_same_grid, disk_tangent_peer), fenwok's scalar loop and each SIMD
  target alone from the target-control build (scalar_loop, each_target,
  disk_scalar_loop), the package's functions over NumPy arrays on one
  thread (package_one_thread, region_package) and at every worker count
  (package_at_each_count), dask's threaded scheduler (dask_threads);
- bounds (bounds.cpp): the loop that reads a kernel's input arrays and
  writes its output array (stream_bound, stream_at_each_count), memset
  (memset_bound, memset_at_each_count), and the half-plane kernel's
  divider bound (divider_bound);
- peers: the NumPy transcription (numpy_peer, npkernels.py), photutils'
  exact circular and polygon overlaps (photutils_circle, photutils_polygon),
  OpenCV, Pillow, skimage, matplotlib and shapely for masks, pycairo and
  shapely for exact polygon coverage; a composed pupil the way it is
  written without composed shapes (composition);
- derivatives: the coverage, its sparse and dense derivatives, the coverage
  and the write of four images, and that write alone (grad_contenders);
- segmented mirrors: segment_coverage at one, four and all workers beside
  the coverage of the whole pupil (segment_rows), segment_phase beside the
  sparse products over the same matrix (segment_phase);
- grids and photometry: astropy's all_pix2world (astropy_pixels) and
  photutils' exact aperture photometry (photutils_photometry) beside
  PixelGrid.from_wcs and .photometry (wcs_package, photometry_package);
- the call overhead on n = 1 (call_overhead, PACKAGE_CALLS), a table of its own.
"""

import ctypes
import statistics
import time

import numpy as np

from harness import Contender, addr, at_workers, bits, cores, worker_counts

# ---------------------------------------------------------------------------
# fenwok


def shipped(ctx, d):
    """The shipped raw module: d.call(module, out) into an array from d.output()."""
    o = d.output()

    def fw():
        d.call(ctx.fw, o)
        return o

    return Contender("fenwok", "fenwok", fw, d.points)


def scalar_loop(ctx, d):
    if ctx.tg is None:
        return None
    o = d.output()

    def sc(m):
        d.call(m, o)
        return o

    return Contender("fenwok scalar loop", "scalar", ctx.scalar(sc), d.points)


def each_target(ctx, d):
    """Every SIMD target of the targets build, each with an output array of its own."""
    cs = []
    for name, b in ctx.targets:
        if b == 0:
            continue
        o = d.output()

        def one(m, o=o):
            d.call(m, o)
            return o

        cs.append(Contender(f"fenwok, target {name} only", "target", ctx.scalar(one, b), d.points))
    return cs


def _shipped_core():
    import fenwok  # the shipped build's package (load_shipped put it first on sys.path)

    return fenwok._core


def disk_shipped(ctx, d):
    core, o = _shipped_core(), d.output()
    return Contender("fenwok", "fenwok", lambda: (d.call(core, o), o)[1], d.points)


def disk_scalar_loop(ctx, d):
    """The core's scalar loop, from the targets build's fenwok._core; afterwards back on the best target."""
    if not hasattr(ctx, "tg_core"):
        import harness

        ctx.tg_core = harness.load_targets_core(ctx.tg)
    tc = ctx.tg_core
    if tc is None:
        return None
    o = d.output()

    def sc():
        tc._use_target(0)
        try:
            d.call(tc, o)
        finally:
            tc._use_target(ctx.targets[0][1])
        return o

    return Contender("fenwok scalar loop", "scalar", sc, d.points)


def disk_same_grid(ctx, d):
    """The disk of radius a on an ellipse's grid."""
    core, o, disk = _shipped_core(), d.output(), d.shape.disk()
    return Contender("fenwok disk_frac, same grid (radius a)", "peer", lambda: (d.call(core, o, disk), o)[1], d.points)


def disk_tangent_peer(ctx, d):
    """enclosed_circle, which takes the rim's tangent line for the arc, on the same pixels."""
    import fenwok

    s, o = d.shape, d.output()
    fn = lambda: fenwok.enclosed_circle(0.0, 0.0, d.u, d.v, s.uc, s.vc, s.a, *d.jac, out=o, workers=1)  # noqa: E731
    return Contender("fenwok enclosed_circle (tangent line)", "peer", fn, d.points)


def package_one_thread(ctx, d):
    """The package's function (fenwok.pixel_frac ...) on the calling thread."""
    o = d.output()
    return Contender(f"fenwok.{d.function}", "fenwok", lambda: d.package(o, 1), d.points)


def region_package(ctx, d):
    """The package's exact coverage on one thread: d.package (PixelGrid.region or .coverage, polygon_frac or coverage per pixel)."""
    o = d.output()
    return Contender("fenwok", "fenwok", lambda: d.package(o, 1), d.points)


def package_at_each_count(ctx, d):
    """The package's function at every worker count, each into an output of its own."""
    cs = []
    for t in worker_counts():
        o = d.output()
        cs.append(Contender(at_workers("fenwok", t), "fenwok", lambda w, o=o: d.package(o, w), d.points, workers=t))
    return cs


def dask_threads(ctx, d):
    """dask's threaded scheduler on each of d.threads, storing the blocks into an output of its own."""
    import dask
    import dask.array as da

    cs = []
    for t in d.threads:
        if t > cores():
            continue  # every_thread_count_the_direct_call says so
        o = d.output()

        def fn(w, o=o):
            with dask.config.set(scheduler="threads", num_workers=w):
                da.store(d.lazy, o, lock=False)
            return o

        cs.append(Contender(at_workers("dask map_blocks", t), "fenwok", fn, d.points, workers=t))
    return cs


# ---------------------------------------------------------------------------
# Bounds


def stream_sums(arrays):
    """What the stream bounds write: the sum of their inputs, added in their order."""
    pair = lambda k: arrays[k] + arrays[k + 1]  # noqa: E731
    if len(arrays) == 2:
        return pair(0)
    if len(arrays) == 6:
        return (pair(0) + pair(2)) + pair(4)
    eight = (pair(0) + pair(2)) + (pair(4) + pair(6))
    return eight if len(arrays) == 8 else eight + (pair(8) + pair(10))


def stream_bound(ctx, d, workers=None):
    """Reads the kernel's d.streamed input arrays (2, 6, 8 or 12) and writes an output array.

    With workers, the loop on that many threads, each on a contiguous chunk
    (there is none for 2 inputs).
    """
    n, o = d.points, np.full(d.points, -1.0)
    ins = [addr(a) for a in d.streamed]
    name = at_workers(f"bound: stream {len(ins)} in, 1 out", workers)
    b = ctx.b
    # stream12 and the threaded stream6 take an array of the input addresses.
    table = [(ctypes.c_void_p * len(ins))(*ins)]
    one, on, one_ins, on_ins = {
        2: (b.stream2, None, ins, None),
        6: (b.stream6, b.stream6_threads, ins, table),
        8: (b.stream8, b.stream8_threads, ins, ins),
        12: (b.stream12, b.stream12_threads, table, table),
    }[len(ins)]  # fmt: skip

    def check(got):
        assert np.array_equal(bits(got), bits(stream_sums(d.streamed))), f"{name}: not the sums of its inputs"

    if workers is None:
        fn = lambda: (one(*one_ins, addr(o), n), o)[1]  # noqa: E731
    else:
        fn = lambda w: (on(*on_ins, addr(o), n, w), o)[1]  # noqa: E731
    return Contender(name, "bound", fn, n, workers=workers, check=check)


def memset_bound(ctx, d, workers=None):
    """memset of an array like fenwok's output (d.output()), to 0."""
    o = d.output()
    o.fill(7)
    size, name = o.nbytes, at_workers("bound: memset", workers)

    def check(got):
        assert not got.any(), f"{name}: not all zero"

    if workers is None:
        fn = lambda: (ctx.b.fill(addr(o), size, 0), o)[1]  # noqa: E731
    else:
        fn = lambda w: (ctx.b.fill_threads(addr(o), size, 0, w), o)[1]  # noqa: E731
    return Contender(name, "bound", fn, d.points, workers=workers, check=check)


def stream_at_each_count(ctx, d):
    return [stream_bound(ctx, d, t) for t in worker_counts()]


def memset_at_each_count(ctx, d):
    return [memset_bound(ctx, d, t) for t in worker_counts()]


DIV_BLOCK = 512  # doubles: the divider bound's block, in L1
_div_in = np.linspace(1.0, 2.0, DIV_BLOCK)
_div_out = np.zeros(DIV_BLOCK)


def divider_bound(ctx, d):
    reps = max(1, d.points // DIV_BLOCK)
    fn = lambda: (ctx.b.divide(addr(_div_in), addr(_div_out), DIV_BLOCK, reps), _div_out)[1]  # noqa: E731

    def check(got):
        x = _div_in
        want = (((1.5 / x + 2.5 / x) + (3.5 / x + 4.5 / x)) + ((5.5 / x + 6.5 / x) + (7.5 / x + 8.5 / x))) + np.sqrt(x)
        assert np.array_equal(bits(got), bits(want)), "divider bound: not its quotients and root"

    return Contender("bound: 8 divisions + 1 sqrt, in cache", "compute", fn, reps * DIV_BLOCK, check=check)


# ---------------------------------------------------------------------------
# Peers


def numpy_peer(ctx, d):
    return Contender("NumPy transcription", "peer", d.numpy, d.points)


def photutils_circle(ctx, d):
    """photutils' exact overlap of the disk d.shape with the identity pixels of a d.side x d.side image."""
    from photutils.geometry import circular_overlap_grid

    # photutils centres its circle on the origin; pixel k spans k - 0.5 to k + 0.5.
    s, side = d.shape, d.side
    ext = (-0.5 - s.uc, side - 0.5 - s.uc, -0.5 - s.vc, side - 0.5 - s.vc)
    return Contender("photutils circular_overlap_grid (exact)", "peer",
                     lambda: circular_overlap_grid(*ext, side, side, s.a, 1, 1), d.points)  # fmt: skip


def cv2_fill(ctx, d):
    import cv2

    cv2.setNumThreads(1)
    img = np.zeros((d.side, d.side), np.uint8)
    # OpenCV takes fixed-point vertices: 8 fractional bits.
    pts = [np.round(np.stack([d.px, d.py], 1) * 256).astype(np.int32)]

    def ocv():
        img.fill(0)
        cv2.fillPoly(img, pts, 1, cv2.LINE_8, 8)
        return img

    return Contender("cv2.fillPoly", "peer", ocv, d.points)


def pil_polygon(ctx, d):
    import PIL.Image
    import PIL.ImageDraw

    side = d.side
    pil = PIL.Image.new("L", (side, side), 0)
    draw = PIL.ImageDraw.Draw(pil)
    verts = list(zip(d.px.tolist(), d.py.tolist()))

    def pil_fn():
        pil.paste(0, (0, 0, side, side))
        draw.polygon(verts, fill=1)
        return pil

    return Contender("PIL ImageDraw.polygon", "peer", pil_fn, d.points)


def sub_grid(d, peer):
    """The points of every k-th row for that peer, as flat x and y arrays."""
    X, Y = np.meshgrid(d.gx, d.sub[peer][1])
    return X.ravel(), Y.ravel()


def skimage_mask(ctx, d):
    import skimage.draw

    k, rows = d.sub["skimage"]
    sk_poly = np.stack([d.py / k, d.px], 1)  # (row, col); a power-of-two scale is exact
    return Contender("skimage.draw.polygon2mask", "peer", lambda: skimage.draw.polygon2mask((rows.size, d.side), sk_poly),
                     rows.size * d.side, f"1 row in {k}")  # fmt: skip


def matplotlib_path(ctx, d):
    import matplotlib.path

    path = matplotlib.path.Path(np.stack([d.px, d.py], 1), closed=False)
    xy = np.stack(sub_grid(d, "matplotlib"), 1)
    return Contender("matplotlib Path.contains_points", "peer", lambda: path.contains_points(xy), xy.shape[0],
                     f"1 row in {d.sub['matplotlib'][0]}")  # fmt: skip


def shapely_contains(ctx, d):
    import shapely

    x, y = sub_grid(d, "shapely")
    return Contender("shapely.contains_xy (prepared)", "peer", lambda: shapely.contains_xy(d.geom, x, y), x.size,
                     f"1 row in {d.sub['shapely'][0]}")  # fmt: skip


def cairo_fill(ctx, d):
    """pycairo's anti-aliased even-odd fill of the pixel-frame polygon on an A8 surface (one approximate byte a pixel)."""
    import cairo

    side = d.side
    surface = cairo.ImageSurface(cairo.FORMAT_A8, side, side)
    cr = cairo.Context(surface)
    cr.set_fill_rule(cairo.FILL_RULE_EVEN_ODD)
    # cairo's pixel j spans [j, j + 1]; fenwok's is centred on j.
    verts = list(zip((d.px + 0.5).tolist(), (d.py + 0.5).tolist()))
    view = np.ndarray((side, surface.get_stride()), np.uint8, surface.get_data())[:, :side]

    def fill():
        cr.set_operator(cairo.OPERATOR_SOURCE)
        cr.set_source_rgba(0, 0, 0, 0)
        cr.paint()
        cr.set_operator(cairo.OPERATOR_OVER)
        cr.set_source_rgba(0, 0, 0, 1)
        cr.move_to(*verts[0])
        for v in verts[1:]:
            cr.line_to(*v)
        cr.close_path()
        cr.fill()
        surface.flush()
        return view

    return Contender("pycairo A8 fill", "peer", fill, d.points)


def photutils_polygon(ctx, d):
    """photutils' exact polygon overlap on identity pixels, on d.photutils_rows rows spread over the grid."""
    from photutils.geometry._polygon_overlap import polygon_overlap_grid

    side = d.side
    k = max(1, side // d.photutils_rows)
    rows = np.arange(0, side, k)

    def run():
        return np.vstack([polygon_overlap_grid(-0.5, side - 0.5, r - 0.5, r + 0.5, side, 1, d.px, d.py, 1, 1) for r in rows])

    note = "every row" if k == 1 else f"1 row in {k}"
    return Contender("photutils polygon_overlap_grid (exact)", "peer", run, rows.size * side, note)


def shapely_pixels(ctx, d):
    """shapely's area of each sampled pixel's parallelogram intersected with the polygon, for scale."""
    import shapely

    return Contender("shapely intersection per pixel", "peer", lambda: shapely.area(shapely.intersection(d.quads, d.geom)),
                     len(d.quads), f"{d.sample.size} row{'' if d.sample.size == 1 else 's'}")  # fmt: skip


COMPOSITION = "today's composition (per-primitive calls)"


def composition(ctx, d):
    """The pupil as composed without composed shapes: coverage calls for the segments, each disk and the spiders, then arrays.

    The segments are disjoint, and so are the spiders, so each set's
    even-odd rings are its union: min(segments, outer) - inner - spiders,
    clipped to [0, 1]. Exact where at most one primitive's boundary crosses
    a pixel; where boundaries meet, the minimum and the differences are not
    the area of the composition. The arithmetic is done in place, in two
    buffers kept from call to call, so that no allocation is timed.
    """
    g, p = d.grid, d.pupil
    segments, spiders = [s.vertices for s in p.segments], [s.vertices for s in p.spiders]
    a, b = d.output(), d.output()

    def fn():
        g.region(segments, out=a, workers=1)
        np.minimum(a, g.disk(p.outer.uc, p.outer.vc, p.outer.radius, out=b, workers=1), out=a)
        np.subtract(a, g.disk(p.inner.uc, p.inner.vc, p.inner.radius, out=b, workers=1), out=a)
        np.subtract(a, g.region(spiders, out=b, workers=1), out=a)
        return np.clip(a, 0.0, 1.0, out=a)

    return Contender(COMPOSITION, "peer", fn, d.points)


# ---------------------------------------------------------------------------
# Segmented mirrors

UNION_COVERAGE = "coverage(union(*segments) & within)"
TRANSPOSE_PRODUCT = "S.T @ piston (one sparse product)"
PRODUCT = "S @ x (one sparse product)"


def segment_rows(ctx, d):
    """segment_coverage on one, four and all workers; the pupil's coverage as one shape, as a user calls it (allocating)."""
    segments, within = d.pupil.segments, d.within
    run = lambda w: d.grid.segment_coverage(segments, within=within, workers=w)  # noqa: E731
    cs = [Contender("fenwok", "fenwok", lambda: run(1), d.points)]
    for t in sorted({t for t in (4, cores()) if 1 < t <= cores()}):
        cs.append(Contender(at_workers("fenwok", t), "fenwok", run, d.points, workers=t))
    cs.append(Contender(UNION_COVERAGE, "bound", lambda: d.grid.coverage(d.union, workers=1), d.points))
    return cs


def segment_phase(ctx, d):
    """segment_phase with J = 3 beside the two sparse products over its matrix: S.T @ piston (an image, as the phase) and S @ x."""
    S, piston, x = d.S, d.coefficients[:, 0].copy(), np.linspace(0.0, 1.0, d.S.shape[1])
    radius = d.pupil.segments[0].radius
    return [
        Contender("fenwok", "fenwok", lambda: d.grid.segment_phase(S, d.centres, radius, d.coefficients), d.points),
        Contender(TRANSPOSE_PRODUCT, "bound", lambda: S.T @ piston, d.points),
        Contender(PRODUCT, "compute", lambda: S @ x, d.points),
    ]


# ---------------------------------------------------------------------------
# Call overhead on n = 1


# The package's calls beside the raw calls they run: the call-overhead table
# shows the difference.
PACKAGE_CALLS = {
    "fenwok.pixel_frac (NumPy interface, shared edge)": "pixel_frac (shared edge)",
    "fenwok.enclosed_circle (NumPy interface)": "enclosed_circle",
    "fenwok.poly_grid_contains (NumPy interface)": "poly_grid_contains",
}


# Derivatives of a composed pupil beside its coverage (data.GradWorkload).
GRAD_COVERAGE = "fenwok coverage"
GRAD_SPARSE = "fenwok coverage_grad, sparse, 20 parameters"
GRAD_DENSE = "fenwok coverage_grad, dense, shift, rotation and scale"
COVERAGE_AND_WRITE = "bound: coverage + four images written"
FOUR_WRITTEN = "bound: four images written"
WHOLE = ("shift_u", "shift_v", "rotation", "log_scale")


def four_images(shape):
    """Four new images written, as the dense derivatives are: allocated, then every page filled."""
    o = np.empty((4, *shape))
    o.fill(0.0)
    return o


def grad_contenders(ctx, d):
    """The coverage alone, the sparse and the dense derivatives (with the coverage they return), the coverage and four
    images written, and the write alone: all on one thread."""
    g, s = d.grid, d.shape

    def zero(o):
        assert o.shape == (4, *g.shape) and not o.any(), "four images: not all zero"

    def check_both(got):
        assert 0.0 <= got[0].min() and got[0].max() <= 1.0, "coverage out of [0, 1]"
        zero(got[1])

    return [
        Contender(GRAD_COVERAGE, "fenwok", lambda: g.coverage(s, workers=1), d.points),
        Contender(GRAD_SPARSE, "fenwok", lambda: g.coverage_grad(s, d.params, sparse=True, workers=1), d.points),
        Contender(GRAD_DENSE, "fenwok", lambda: g.coverage_grad(s, WHOLE, about=d.centre, workers=1), d.points),
        Contender(COVERAGE_AND_WRITE, "bound", lambda: (g.coverage(s, workers=1), four_images(g.shape)), d.points,
                  check=check_both),
        Contender(FOUR_WRITTEN, "bound", lambda: four_images(g.shape), d.points, check=zero),
    ]


def call_overhead(fw, pkg, calls):
    """ns per call from a Python loop: the raw calls, an empty function and the NumPy interface.

    The NumPy interface gets one-element C-contiguous arrays for the
    per-pixel inputs and Python floats for the rest.
    """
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
    p1 = np.zeros(1)
    i1 = np.ones(1)
    pix = (p1, p1, p1, p1, i1, p1, p1, i1)
    package = {
        "fenwok.pixel_frac (NumPy interface, shared edge)": (pkg.pixel_frac, (0.0, 0.0, 1.0, 0.0, *pix)),
        "fenwok.enclosed_circle (NumPy interface)": (pkg.enclosed_circle, (*pix[:4], 0.0, 0.0, 1.0, *pix[4:])),
        "fenwok.poly_grid_contains (NumPy interface)": (pkg.poly_grid_contains, (tri_x, tri_y, g, g)),
    }
    assert set(package) == set(PACKAGE_CALLS)
    jobs.update(package)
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
# Grids from WCSs, and aperture photometry


def wcs_package(ctx, d):
    """PixelGrid.from_wcs: every pixel's centre and Jacobian from the WCS's full transformation."""
    return Contender("fenwok", "fenwok", lambda: ctx.pkg.PixelGrid.from_wcs(d.wcs, (d.side, d.side)), d.points)


def astropy_pixels(ctx, d):
    """astropy's all_pix2world on the same pixels: their sky coordinates alone."""
    return Contender("astropy all_pix2world", "peer", lambda: d.wcs.all_pix2world(d.x, d.y, 0), d.points)


def photometry_package(ctx, d):
    """PixelGrid.photometry on one thread: the disks' sums, without coverage images."""
    return Contender("fenwok", "fenwok", lambda: d.grid.photometry(d.image, d.shapes, workers=1), d.points)


def photutils_photometry(ctx, d):
    """photutils' aperture_photometry of the same circles, method exact (its sums as an array)."""
    from photutils.aperture import CircularAperture, aperture_photometry

    ap = CircularAperture(d.xy, r=d.radius)
    return Contender(PHOTUTILS_PHOTOMETRY, "peer",
                     lambda: np.asarray(aperture_photometry(d.image, ap, method="exact")["aperture_sum"]), d.points)  # fmt: skip


PHOTUTILS_PHOTOMETRY = "photutils aperture_photometry (exact)"
