"""The benchmarks' checks: check(d, out) -> texts, each asserting what it says, before anything is timed.

d is a workload's data (data.py), out its contenders' untimed outputs by
name (harness.Outputs: a contender whose output no check reads fails the
run). Every output is checked against fenwok's, bit for bit where the two
compute the same, or against an exact value: the tests' 50-digit oracle, an
area, shapely's exact geometry. The notes on the timings at the end are
note(d, contenders) -> texts. Where things live:

- the kernels: bit_for_bit (with scalar_bits), package_is_raw,
  jacobian_varies, all_cases_hit, covered_area, against_photutils,
  disk_area, strut_in_range
- the scaling table: every_count_is_raw, every_thread_count_the_direct_call
- polygon masks: mask_bytes, mask_peers
- exact polygon coverage: region_exact, region_cairo, region_photutils,
  distorted_exact
- exact disks and ellipses: exact_area, disk_spot_exact,
  disk_against_photutils, disk_tangent_check, disk_same_grid_check
- derivatives: grad_pupil, and the note grad_cost_per_boundary_pixel;
- segmented pupils: pupil_area, boundaries_meet,
  composition_where_boundaries_meet, pupil_distorted; the scaling table's
  every_count_is_one_worker
- grids from WCSs and photometry: wcs_against_astropy,
  photometry_against_photutils
- notes: runs_like_target, cost_per_meeting_pixel
"""

import math
import sys

import numpy as np

import npkernels
from contenders import (COMPOSITION, GRAD_COVERAGE, GRAD_DENSE, GRAD_SPARSE, PHOTUTILS_PHOTOMETRY, PRODUCT,
                         TRANSPOSE_PRODUCT, UNION_COVERAGE)
from data import GRID_ORIGIN, IMAGE_JAC, pixel_quads
from harness import ROOT, at_workers, bits, cores, ns_per_point, skipped_counts, worker_counts


def same_bytes(a, b):
    a, b = np.asarray(a), np.asarray(b)
    return a.dtype == b.dtype and a.shape == b.shape and np.array_equal(a.view(np.uint8), b.view(np.uint8))


# ---------------------------------------------------------------------------
# Kernels


def scalar_bits(d, out):
    """fenwok against its scalar loop, where the targets build gave one."""
    if "fenwok scalar loop" in out:
        assert np.array_equal(bits(out["fenwok"]), bits(out["fenwok scalar loop"])), "fenwok differs from its scalar loop"
        yield "fenwok = its scalar loop, bit for bit"


def bit_for_bit(d, out):
    """fenwok against the NumPy transcription, its scalar loop and each SIMD target."""
    got = out["fenwok"]
    what = "NumPy transcription"
    assert np.array_equal(bits(got), bits(out[what])), f"fenwok differs from the {what}"
    yield f"fenwok = {what}, bit for bit"
    yield from scalar_bits(d, out)
    each = [k for k in out if k.startswith("fenwok, target ")]
    for k in each:
        assert np.array_equal(bits(got), bits(out[k])), f"fenwok differs from {k}"
    if each:
        yield "fenwok = each SIMD target of the targets build, bit for bit"


def package_is_raw(d, out):
    """The package's one-thread call against the raw module's, and the raw module against the NumPy transcription."""
    raw, name = out["fenwok"], f"fenwok.{d.function}"
    assert same_bytes(out[name], raw), f"{name} differs from the raw module"
    yield f"{name} = the raw module, bit for bit"
    assert same_bytes(raw, d.numpy()), "the raw module differs from the NumPy transcription"
    yield "the raw module = NumPy transcription, bit for bit"


def jacobian_varies(d, out):
    jac = np.stack([j.reshape(d.side, d.side) for j in d.pixels.jac], axis=-1)
    for axis in (0, 1):
        lo, hi = (jac[:-1], jac[1:]) if axis == 0 else (jac[:, :-1], jac[:, 1:])
        assert not (bits(lo) == bits(hi)).all(axis=-1).any(), f"neighbours along axis {axis} share a Jacobian"
    yield "no two neighbouring pixels share a Jacobian bit for bit"


def all_cases_hit(d, out):
    _, case = npkernels.pixel_frac(*d.args, cases=True)
    share = np.bincount(case, minlength=5) / d.points
    d.facts["case_share"] = dict(zip(npkernels.CASES, share.tolist()))
    assert (share > 0.01).all(), f"a kernel case is missing: {share}"
    yield "all five kernel cases hit: " + ", ".join(f"{c} {s:.0%}" for c, s in zip(npkernels.CASES, share))


def covered_area(d, out):
    # The pixels tile the image's parallelogram, so their fractions add up to
    # the covered part of that parallelogram over one pixel's area.
    import shapely

    side, (u0, v0, nu, nv) = d.side, d.args[:4]  # the shared edge
    j00, j01, j10, j11 = IMAGE_JAC
    lo, hi = -0.5, side - 0.5
    corners = [(j00 * x + j01 * y + GRID_ORIGIN[0], j10 * x + j11 * y + GRID_ORIGIN[1])
               for x, y in ((lo, lo), (hi, lo), (hi, hi), (lo, hi))]  # fmt: skip
    big = 10.0 * side
    # Covered: nu*(U - u0) - nv*(V - v0) > 0, the side along (nu, -nv).
    t, w = np.array([nv, nu]), np.array([nu, -nv])
    p0 = np.array([u0, v0])
    half = shapely.Polygon([p0 - big * t, p0 + big * t, p0 + big * t + big * w, p0 - big * t + big * w])
    want = shapely.Polygon(corners).intersection(half).area / abs(j00 * j11 - j01 * j10)
    got = float(out[d.ref].sum())
    assert abs(got - want) <= 1e-9 * d.points, f"sum of fractions {got} against the exact area {want}"
    yield f"sum of fractions = exact covered area (shapely) within {abs(got - want):.1e} pixels"


def against_photutils(d, out):
    got, exact = out["fenwok"], out["photutils circular_overlap_grid (exact)"].ravel()
    radius = d.shape.a
    # Near the rim fenwok takes the tangent line for the arc; over a pixel
    # (diagonal sqrt 2) the arc leaves the line by at most 2 / (2 radius).
    diff = np.abs(got - exact)
    rim = (got > 0.0) & (got < 1.0)
    d.facts["rim_pixels"] = int(rim.sum())
    assert diff[~rim].max() <= 1e-12 and diff.max() <= 1.0 / radius, f"against photutils: {diff.max()}"
    yield f"= photutils off the rim; on the rim within {diff.max():.1e} (tangent line for the arc, bound 1/radius)"


def disk_area(d, out):
    radius = d.shape.a
    area = abs(float(out[d.ref].sum()) - math.pi * radius * radius) / (math.pi * radius * radius)
    assert area < 1e-4, area
    yield f"sum of fractions = pi r^2 within {area:.1e} relative"


def strut_in_range(d, out):
    got = out["fenwok"]
    assert got.min() >= 0.0 and got.max() <= 1.0 and (got == 1.0).any(), "strut fractions out of range"
    d.facts["near_pixels"] = int(((got > 0) & (got < 1)).sum())
    return ()


# ---------------------------------------------------------------------------
# The scaling table


def every_count_is_raw(d, out):
    """The package at every worker count against the raw module's one-thread call."""
    yield from _every_count(d, out, d.raw(), "the raw module's one-thread call")


def every_count_is_one_worker(d, out):
    """The package at every worker count against its own call on one worker."""
    yield from _every_count(d, out, out[at_workers("fenwok", 1)], "its call on one worker")


def _every_count(d, out, want, what):
    counts = worker_counts()
    for t in counts:
        assert same_bytes(out[at_workers("fenwok", t)], want), f"fenwok on {t} threads differs from {what}"
    d.facts["worker_counts"] = counts
    yield f"fenwok on {', '.join(map(str, counts))} threads = {what}, bit for bit"
    skipped = skipped_counts(cores())
    if skipped:
        yield f"not measured: {', '.join(map(str, skipped))} threads (this machine has {cores()} cores)"


def every_thread_count_the_direct_call(d, out):
    want = d.direct()
    ran = [t for t in d.threads if t <= cores()]
    for t in ran:
        assert same_bytes(out[at_workers("dask map_blocks", t)], want), f"dask on {t} threads differs from the direct call"
    yield f"dask on {' and '.join(map(str, ran))} threads = one direct call on the whole grid, bit for bit"
    if len(ran) < len(d.threads):
        yield f"not measured: {d.threads[-1]} threads (this machine has {cores()} cores)"
    area = float(want.sum()) * d.det
    disk = math.pi * d.radius**2
    assert abs(area - disk) <= 1e-5 * disk, (area, disk)
    yield f"sum of fractions = pi r^2 within {abs(area - disk) / disk:.1e} relative"


# ---------------------------------------------------------------------------
# Polygon masks


def mask_bytes(d, out):
    got = out[d.ref]
    assert set(np.unique(got).tolist()) <= {0, 1} and got.any(), "mask bytes not 0/1"
    if "fenwok scalar loop" in out:
        assert np.array_equal(got, out["fenwok scalar loop"]), "fenwok differs from its scalar loop"
        yield "fenwok = its scalar loop, byte for byte"


def mask_peers(d, out):
    import shapely

    got, gx, side = out["fenwok"].copy(), d.gx, d.side
    boundary = d.geom.boundary

    def compare(name, theirs, rows_k, tol):
        ours = got[::rows_k].ravel()
        theirs = np.asarray(theirs, dtype=np.uint8).ravel()
        bad = np.flatnonzero(ours != theirs)
        if bad.size:
            X = np.tile(gx, ours.size // side)[bad]
            Y = np.repeat(d.gy[::rows_k], side)[bad]
            far = float(shapely.distance(boundary, shapely.points(X, Y)).max())
            assert far <= tol, f"{name}: {bad.size} points differ, up to {far} from an edge (tolerance {tol})"
            return f"= {name} except {bad.size} points within {far:.2g} of an edge"
        return f"= {name} at every point"

    # Exact point-in-polygon peers may disagree only on points on an edge;
    # rasterisers round vertices and choose their own pixel rule.
    yield compare("shapely", out["shapely.contains_xy (prepared)"], d.sub["shapely"][0], 1e-9)
    yield compare("matplotlib", out["matplotlib Path.contains_points"], d.sub["matplotlib"][0], 1e-9)
    yield compare("skimage", out["skimage.draw.polygon2mask"], d.sub["skimage"][0], 1e-9)
    yield compare("cv2", out["cv2.fillPoly"], 1, 2.0)
    yield compare("PIL", np.asarray(out["PIL ImageDraw.polygon"]), 1, 2.0)


# ---------------------------------------------------------------------------
# Exact polygon coverage


def region_exact(d, out):
    """fenwok's fractions: in [0, 1], adding up to the polygon's area, equal to shapely's on the sampled rows."""
    got = out["fenwok"]
    assert got.min() >= 0.0 and got.max() <= 1.0, "fractions out of [0, 1]"
    area = float(got.sum()) * d.det
    assert abs(area - d.exact_area) <= 1e-12 * d.exact_area, (area, d.exact_area)
    yield f"sum of fractions times |det| = the polygon's area within {abs(area - d.exact_area) / d.exact_area:.1e} relative"
    theirs = out["shapely intersection per pixel"] / d.det
    diff = float(np.abs(got[d.sample].ravel() - theirs).max())
    assert diff <= 1e-9, diff
    yield f"= shapely per pixel on {d.sample.size} rows within {diff:.1e}"
    d.facts["boundary_pixels"] = int(((got > 0) & (got < 1)).sum())


def region_cairo(d, out):
    """cairo's bytes against the exact fractions: anti-aliasing by sampling, one byte."""
    diff = float(np.abs(out["pycairo A8 fill"] / 255.0 - out["fenwok"]).max())
    d.facts["cairo_max_error"] = diff
    assert diff <= 0.1, diff
    yield f"pycairo = fenwok within {diff:.3f} of a pixel (its sampling and its byte)"


def region_photutils(d, out):
    got = out["fenwok"]
    k = max(1, d.side // d.photutils_rows)
    diff = float(np.abs(got[::k] - out["photutils polygon_overlap_grid (exact)"]).max())
    assert diff <= 1e-9, diff
    yield f"= photutils' exact overlap within {diff:.1e}"


def distorted_exact(d, out):
    """polygon_frac on pixels with a Jacobian each: in [0, 1], and shapely's fractions on sampled pixels."""
    import shapely

    got = out["fenwok"]
    assert got.min() >= 0.0 and got.max() <= 1.0, "fractions out of [0, 1]"
    rng = np.random.default_rng(5)
    edge = np.flatnonzero((got > 0) & (got < 1))
    pick = np.concatenate([rng.choice(edge, 2000), rng.integers(0, d.points, 2000)])
    p = d.pixels
    u, v, j00, j01, j10, j11 = (a[pick] for a in (p.u, p.v, *p.jac))
    want = shapely.area(shapely.intersection(pixel_quads(u, v, j00, j01, j10, j11), d.geom)) / np.abs(j00 * j11 - j01 * j10)
    diff = float(np.abs(got[pick] - want).max())
    assert diff <= 1e-9, diff
    d.facts["boundary_pixels"] = int(edge.size)
    yield f"= shapely per pixel on 4000 pixels (half on the edges) within {diff:.1e}"


# ---------------------------------------------------------------------------
# Exact disks and ellipses


def _exact():
    sys.path.insert(0, str(ROOT / "tests"))
    import exact_overlap

    return exact_overlap


def exact_area(d, out):
    """The fractions over a grid that holds the shape add up to its area over a pixel's."""
    got, det = float(out["fenwok"].sum()), abs(d.jac[0] * d.jac[3] - d.jac[1] * d.jac[2])
    want = d.shape.area / det
    rel = abs(got - want) / want
    assert rel <= 1e-12, f"sum of fractions {got} against the area {want}"
    yield f"sum of fractions = pi R^2 (pi a b) / |det J| within {rel:.1e} relative"


def disk_spot_exact(d, out):
    """64 pixels near the rim against the 50-digit oracle of the tests."""
    oracle = getattr(_exact(), d.shape.function)
    got = out["fenwok"]
    near = np.flatnonzero((got > 0) & (got < 1))
    d.facts["rim_pixels"] = int(near.size)
    pick = near[np.linspace(0, near.size - 1, min(64, near.size)).astype(int)]
    jac = [j if np.ndim(j) else np.full(d.points, j) for j in d.jac]
    worst = 0.0
    for k in pick:
        ref = oracle(float(d.u[k]), float(d.v[k]), *d.shape.params, *(float(j[k]) for j in jac))
        worst = max(worst, abs(float(got[k]) - float(ref)))
    assert worst <= 1e-13, f"against 50-digit arithmetic: {worst}"
    yield f"{pick.size} of the {near.size:,} pixels on the rim = 50-digit arithmetic within {worst:.1e} of a pixel"


def disk_against_photutils(d, out):
    got, theirs = out["fenwok"], out["photutils circular_overlap_grid (exact)"].ravel()
    diff = float(np.abs(got - theirs).max())
    assert diff <= 1e-12, f"against photutils: {diff}"
    yield f"= photutils' exact overlap within {diff:.1e}"


def disk_tangent_check(d, out):
    got, tangent = out["fenwok"], out["fenwok enclosed_circle (tangent line)"]
    assert ((got >= 0) & (got <= 1)).all(), "fractions out of [0, 1]"
    d.facts["rim_share"] = float(((got > 0) & (got < 1)).mean())
    yield f"{d.facts['rim_share']:.0%} of the pixels on the rim; tangent line off by up to {np.abs(tangent - got).max():.2g}"


def disk_same_grid_check(d, out):
    disk = out["fenwok disk_frac, same grid (radius a)"]
    assert ((disk >= 0) & (disk <= 1)).all()
    return ()


# ---------------------------------------------------------------------------
# Segmented pupils


def in_unit_range(got):
    assert got.min() >= 0.0 and got.max() <= 1.0, "fractions out of [0, 1]"


def pupil_area(d, out):
    """On an affine grid: fractions in [0, 1] whose sum times |det J| is shape.area."""
    got = out[d.ref]
    in_unit_range(got)
    area, want = float(got.sum()) * d.det, d.pupil.shape.area
    rel = abs(area - want) / want
    assert rel <= 1e-12, (area, want)
    yield f"sum of fractions times |det J| = shape.area within {rel:.1e} relative"


def boundaries_meet(d, out):
    """How many pixels one and how many two or more primitives' own coverage leaves strictly between 0 and 1: facts."""
    d.facts["boundary_pixels"] = crossed = int((d.partial >= 1).sum())
    d.facts["meeting_pixels"] = meet = int((d.partial >= 2).sum())
    yield f"{crossed:,} pixels on a boundary, {meet:,} of them where two or more meet ({meet / d.points:.2%} of the grid)"


def composition_where_boundaries_meet(d, out):
    """Today's composition = fenwok where at most one primitive crosses a pixel; its largest error where more do."""
    err = np.abs(out[COMPOSITION] - out["fenwok"])
    alone = d.partial < 2
    assert err[alone].max() <= 1e-12, f"today's composition differs where one boundary crosses: {err[alone].max()}"
    worst = float(err[~alone].max(initial=0.0))
    d.facts["composition_max_error"] = worst
    d.facts["composition_wrong_pixels"] = int((err > 1e-12).sum())
    yield (f"today's composition = fenwok within 1e-12 where at most one boundary crosses a pixel; where they meet, "
           f"off by up to {worst:.3g} ({d.facts['composition_wrong_pixels']:,} pixels off by more than 1e-12)")  # fmt: skip


def pupil_distorted(d, out):
    """Pixels with a Jacobian each: the affine path pixel by pixel, and shape.area within the parallelogram model's error.

    The map is quadratic (grid_pixels' bend): pixel k's own cell C_k, the
    image of its unit square, is its parallelogram P_k bent by
    ((ua dx^2 + ub dx dy + uc dy^2) / side, (va dx^2 + vb dx dy + vc dy^2) / side)
    at the offset (dx, dy), |dx|, |dy| <= 1/2, which moves no point more than
    delta = |(|ua| + |ub| + |uc|, |va| + |vb| + |vc|)| / (4 side). The cells
    tile the image: the shape's area is the sum of |S & C_k|, fenwok's sum
    that of |S & P_k|. Where S's boundary comes within delta of P_k (in the
    partial pixels and their neighbours) the two differ by at most
    |C_k ^ P_k|, which lies within delta of P_k's sides: at most
    2 delta perimeter + pi delta^2. Elsewhere they differ by |C_k| - |P_k|,
    the mean of det J over the square less its value at the centre,
    (ua vb - ub va + ub vc - uc vb) / (6 side^2): det J is quadratic in the
    offset and its linear terms average out.
    """
    got, p = out["fenwok"], d.pixels
    in_unit_range(got)
    partial = ((got > 0) & (got < 1)).reshape(d.side, d.side)
    near = partial.copy()
    for di, dj in ((-1, -1), (-1, 0), (-1, 1), (0, -1), (0, 1), (1, -1), (1, 0), (1, 1)):
        near[max(di, 0) : d.side + min(di, 0), max(dj, 0) : d.side + min(dj, 0)] |= \
            partial[max(-di, 0) : d.side + min(-di, 0), max(-dj, 0) : d.side + min(-dj, 0)]  # fmt: skip
    (ua, ub, uc), (va, vb, vc) = d.bend
    delta = math.hypot(abs(ua) + abs(ub) + abs(uc), abs(va) + abs(vb) + abs(vc)) / (4 * d.side)
    perimeter = 2 * (np.hypot(p.dudx, p.dvdx) + np.hypot(p.dudy, p.dvdy))
    kappa = abs(ua * vb - ub * va + ub * vc - uc * vb) / (6 * d.side**2)
    bound = float((2 * delta * perimeter[near.ravel()] + math.pi * delta**2).sum()) + kappa * d.points
    det = np.abs(p.dudx * p.dvdy - p.dudy * p.dvdx)
    want = d.pupil.shape.area
    diff = float((got * det).sum()) - want
    assert abs(diff) <= bound, (diff, bound)
    d.facts["area_difference_relative"] = diff / want
    yield f"sum of fractions times |det J| = shape.area within {abs(diff) / want:.1e} relative (the model's bound {bound / want:.1e})"
    # Each pixel alone as a 1 x 1 affine grid: the other path of the coverage.
    rng = np.random.default_rng(5)
    pick = np.concatenate([rng.choice(np.flatnonzero(partial), 1000), rng.integers(0, d.points, 1000)])
    worst = 0.0
    for k in pick:
        g1 = d.ctx.pkg.PixelGrid((1, 1), origin=(p.u[k], p.v[k]), jacobian=((p.dudx[k], p.dudy[k]), (p.dvdx[k], p.dvdy[k])))
        worst = max(worst, abs(float(g1.coverage(d.pupil.shape)[0, 0]) - float(got[k])))
    assert worst <= 1e-12, worst
    yield f"= PixelGrid.coverage of each pixel alone on {pick.size} pixels (half on boundaries) within {worst:.1e}"


# ---------------------------------------------------------------------------
# Derivatives


def grad_pupil(d, out):
    """The derivatives' coverage is the coverage's bits; the dense rows sum to the identities of a shape inside the grid,
    and each sparse row to the central difference of shape.area.

    Sums over the grid times |det J|: a shift's 0, the rotation's 0, the
    log-scale's twice the area, within 1e-9 of the sum of the terms'
    magnitudes. shape.area is exact to some 1e-13 of itself, so its central
    difference with a step of 0.01 (a derivative's truncation is h^2/6 times
    a third derivative of order 1/R) holds the derivative to about 1e-8 of
    the pupil's area: the check allows 1e-6 of the row's own magnitude.
    """
    cov = out[GRAD_COVERAGE]
    (fs, sparse), (fd, dense) = out[GRAD_SPARSE], out[GRAD_DENSE]
    assert np.array_equal(bits(fs), bits(cov)) and np.array_equal(bits(fd), bits(cov)), "the derivatives' coverage differs"
    yield "the coverage beside the derivatives = PixelGrid.coverage, bit for bit"
    flat, det, area = dense.reshape(4, -1), d.det, d.shape.area
    size = math.fsum(np.abs(flat[0]).tolist()) * det + math.fsum(np.abs(flat[1]).tolist()) * det
    su, sv, rot, grow = (math.fsum(row.tolist()) * det for row in flat)
    reach = d.shape.bounds[2] - d.shape.bounds[0]
    assert abs(su) <= 1e-9 * size and abs(sv) <= 1e-9 * size and abs(rot) <= 1e-9 * size * reach, (su, sv, rot, size)
    assert abs(grow - 2 * area) <= 1e-9 * 2 * area, (grow, 2 * area)
    yield (f"dense rows times |det J|: shifts sum to {su:.1e}, {sv:.1e} and the rotation to {rot:.1e} "
           f"(the terms' magnitudes {size:.3g}), the log-scale to twice the area within {abs(grow / (2 * area) - 1):.1e}")  # fmt: skip
    worst = 0.0
    for k, name in enumerate(d.params):
        h, value = 0.01, d.shape.parameters[name]
        want = (d.shape.replace({name: value + h}).area - d.shape.replace({name: value - h}).area) / (2 * h)
        row = sparse[[k]].data
        got, scale = math.fsum(row.tolist()) * det, math.fsum(np.abs(row).tolist()) * det
        assert abs(got - want) <= 1e-6 * scale, (name, got, want, scale)
        worst = max(worst, abs(got - want) / scale)
    d.facts["boundary_pixels"] = int(((cov > 0) & (cov < 1)).sum())
    d.facts["stored"] = int(sparse.nnz)
    yield (f"sparse rows times |det J| = central differences of shape.area within {worst:.1e} of each row's magnitude; "
           f"{sparse.nnz:,} entries stored, {d.facts['boundary_pixels']:,} pixels on a boundary")  # fmt: skip
# Segmented mirrors


def segment_rows(d, out):
    """Rows bit for bit coverage(segment & within) on a spread of segments, no zeros stored; column sums = the pupil's."""
    S, K = out["fenwok"], len(d.pupil.segments)
    assert S.shape == (K, d.points) and S.has_canonical_format and (S.data != 0).all()
    picks = np.unique(np.linspace(0, K - 1, min(K, 12)).astype(int))
    for k in picks:
        want = d.grid.coverage(d.pupil.segments[k] & d.within, workers=1).ravel()
        assert np.array_equal(bits(S[[k]].toarray().ravel()), bits(want)), f"row {k} differs from coverage"
    union = out[UNION_COVERAGE].ravel()
    err = float(np.abs(np.asarray(S.sum(axis=0)).ravel() - union).max())
    assert err <= 1e-13, err
    d.facts["column_sum_error"] = err
    d.facts["nnz"] = int(S.nnz)
    for name in out:
        if name.startswith("fenwok, "):
            T = out[name]
            assert np.array_equal(T.indptr, S.indptr) and np.array_equal(T.indices, S.indices), name
            assert np.array_equal(bits(T.data), bits(S.data)), name
    yield f"{len(picks)} rows = coverage(segment & within) bit for bit; no stored zeros; {S.nnz:,} entries"
    yield f"column sums = the coverage of union(*segments) & within within {err:.1e}; every worker count the same matrix"


def _resident_peak(fn):
    """The peak of the resident set while fn() runs, over the resident set before it, in bytes (Linux' VmHWM)."""

    def status(key):
        with open("/proc/self/status") as f:
            return next(int(line.split()[1]) * 1024 for line in f if line.startswith(key))

    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")  # resets VmHWM to the current resident set
    before = status("VmRSS:")
    kept = fn()
    return status("VmHWM:") - before, kept


def segment_memory(d, out):
    """The resident set's peak during segment_coverage against the matrix it returns and one image."""
    peak, S = _resident_peak(lambda: d.grid.segment_coverage(d.pupil.segments, within=d.within, workers=1))
    matrix = S.data.nbytes + S.indices.nbytes + S.indptr.nbytes
    image = 8 * d.points
    d.facts.update(peak_bytes=peak, matrix_bytes=matrix, image_bytes=image, peak_over_matrix=peak / matrix)
    assert peak <= 3 * matrix + image, (peak, matrix, image)
    yield (f"resident peak during the call {peak / 1e6:.1f} MB: {peak / matrix:.2f}x the matrix ({matrix / 1e6:.1f} MB), "
           f"within 3x it plus one image ({image / 1e6:.1f} MB)")  # fmt: skip


def segment_phase(d, out):
    """The phase against a direct evaluation of every segment's terms; the products against their own definitions."""
    from fenwok.segments import zernike

    S = d.S.tocoo()
    radius = d.pupil.segments[0].radius
    x = (d.grid.u.ravel()[S.col] - d.centres[S.row, 0]) / radius
    y = (d.grid.v.ravel()[S.col] - d.centres[S.row, 1]) / radius
    terms = S.data * sum(d.coefficients[S.row, j] * zernike(j + 1, x, y) for j in range(3))
    direct = np.bincount(S.col, terms, S.shape[1])
    scale = float(np.abs(d.coefficients).sum(axis=1).max())
    err = float(np.abs(out["fenwok"].ravel() - direct).max())
    assert err <= 1e-12 * scale, err
    piston = np.bincount(S.col, S.data * d.coefficients[S.row, 0], S.shape[1])
    assert np.allclose(out[TRANSPOSE_PRODUCT], piston, rtol=1e-14, atol=1e-14)
    along = np.linspace(0.0, 1.0, S.shape[1])
    assert np.allclose(out[PRODUCT], np.bincount(S.row, S.data * along[S.col], S.shape[0]), rtol=1e-12, atol=0)
    yield f"phase = the direct sum of every segment's Zernike terms within {err:.1e} (coefficients up to {scale:.2f})"


# ---------------------------------------------------------------------------
# Notes on the timings: note(d, contenders) -> texts


def grad_cost_per_boundary_pixel(d, cs):
    """What the derivatives add to the coverage, per pixel on a boundary."""
    total = {c.name: ns_per_point(c) * c.points for c in cs}
    for name in (GRAD_SPARSE, GRAD_DENSE):
        ns = (total[name] - total[GRAD_COVERAGE]) / d.facts["boundary_pixels"]
        yield f"({name} - coverage) / pixels on a boundary = {ns:.3g} ns"


def cost_per_meeting_pixel(d, cs):
    """What fenwok spends beyond writing the image, per pixel where boundaries meet (and per pixel on any boundary)."""
    total = {c.name: ns_per_point(c) * c.points for c in cs}
    extra = total["fenwok"] - total["bound: memset"]
    for what, key in (("where boundaries meet", "meeting"), ("on a boundary", "boundary")):
        if d.facts[f"{key}_pixels"]:
            d.facts[f"ns_per_{key}_pixel"] = ns = extra / d.facts[f"{key}_pixels"]
            yield f"(fenwok - memset) / pixels {what} = {ns:.3g} ns"


def runs_like_target(d, cs):
    """The shipped module cannot name its target; its speed can."""
    per = {c.name.removeprefix("fenwok, target ").removesuffix(" only"): ns_per_point(c) for c in cs if c.kind == "target"}
    if per:
        t_fw = ns_per_point(next(c for c in cs if c.name == "fenwok"))
        near = min(per, key=lambda k: abs(per[k] - t_fw))
        d.facts["shipped_runs_like_target"] = near
        yield f"the shipped build runs like target {near} ({t_fw:.3g} against {per[near]:.3g} ns/px)"


def segment_speedups(d, cs):
    """segment_coverage on more workers: the speedup over one."""
    one = ns_per_point(next(c for c in cs if c.name == "fenwok"))
    for c in cs:
        if c.kind == "fenwok" and c.workers:
            d.facts[f"speedup_{c.workers}"] = speedup = one / ns_per_point(c)
            if c.workers == cores():
                d.facts["speedup_all"] = speedup
            yield f"{c.name}: {speedup:.2f}x faster than one"


# ---------------------------------------------------------------------------
# Grids from WCSs, and aperture photometry


def wcs_against_astropy(d, out):
    """The grid's centres against all_pix2world's, through WCSLIB's inverse projection, on every 61st row."""
    grid, (ra, dec) = out["fenwok"], out["astropy all_pix2world"]
    rows = slice(0, d.side, 61)
    world = np.stack([ra[rows].ravel(), dec[rows].ravel()], axis=1)
    img = d.wcs.wcs.s2p(world, 1)["imgcrd"]
    diff = max(float(np.abs(grid.u[rows].ravel() - img[:, 0]).max()), float(np.abs(grid.v[rows].ravel() - img[:, 1]).max()))
    assert diff <= 1e-12, f"from_wcs against all_pix2world: {diff} degrees"
    assert grid._affine is None, "a SIP WCS gave an affine grid"
    area = np.abs(grid.det)
    yield f"centres = all_pix2world's within {diff:.1e} degrees; pixel areas vary by {area.max() / area.min() - 1:.0%}"


def photometry_against_photutils(d, out):
    """The sums against photutils' exact ones, and against the image times coverage for a few apertures."""
    got, theirs = out["fenwok"], out[PHOTUTILS_PHOTOMETRY]
    diff = float(np.abs(got - theirs).max())
    assert diff <= 1e-10, f"against photutils: {diff}"
    for k in range(0, len(d.shapes), max(1, len(d.shapes) // 7)):
        frac = d.grid.coverage(d.shapes[k])
        want = math.fsum((d.image * frac)[frac != 0])
        assert abs(got[k] - want) <= 1e-12 * max(1.0, abs(want)), (k, got[k], want)
    yield f"= photutils' exact sums within {diff:.1e}, = the image times the coverage on 8 apertures"
