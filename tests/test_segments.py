"""Segmented mirrors: the layouts, each segment's coverage as a sparse row, and the per-segment phase.

The rows are checked bit for bit against `coverage` of the same shape (the
sparse path only chooses which pixels to compute), their column sums
against the union's coverage, and the phase against a direct evaluation of
every segment's Zernike terms from their closed forms.
"""

import math
import sys

import numpy as np
import pytest

import fenwok
from fenwok import Band, Disk, Ellipse, PixelGrid, Polygon, hexagonal_segments, segment_coverage, spiders, union
from fenwok.segments import noll_index, zernike, zernike_monomials
from raw import bits

sparse = pytest.importorskip("scipy.sparse")

FLAT = 1.6
SEGMENTS, CENTRES = hexagonal_segments(2, FLAT, 0.07, centre=(0.3, -0.2), angle=0.2)
OUTER = 2.5 * (FLAT + 0.07)
WITHIN = Disk(0.3, -0.2, OUTER) - Disk(0.3, -0.2, 0.9) - union(*spiders(3, 0.12, 0.0, 1.1 * OUTER, angle=0.4, centre=(0.3, -0.2)))


def distorted_grid(ny=40, nx=44):
    """Pixels with a Jacobian each, a smooth distortion of a sheared grid, covering the pupil."""
    y, x = np.indices((ny, nx), dtype=np.float64)
    s = 4.8 / 20
    u = -5.0 + s * x + 0.02 * s * y + 0.002 * (x - nx / 2) ** 2 * s
    v = -4.6 + s * y - 0.03 * s * x
    dudx = s * (1 + 0.004 * (x - nx / 2))
    return PixelGrid((ny, nx), jacobian=((dudx, 0.02 * s), (-0.03 * s, s)), centres=(u, v))


AFFINE = PixelGrid((48, 52), origin=(-5.1, -4.9), jacobian=((0.21, 0.03), (-0.02, 0.2)))

# Name, segments, within: the fast path (one primitive per segment, merged
# with `within` in the core), whole composed shapes, lone disks and ellipses
# (their own kernels), overlapping, empty and outside segments.
ROW_CASES = [
    ("hexagons within the pupil", SEGMENTS, WITHIN),
    ("hexagons alone", SEGMENTS, None),
    (
        "mixed: composed, disk, ellipse, overlapping, empty, outside",
        [
            SEGMENTS[0] - Disk(*CENTRES[0], 0.3),
            Disk(0.5, 0.1, 1.7),
            Ellipse(-1.0, 0.4, 2.0, 0.8, 0.5),
            SEGMENTS[1] | SEGMENTS[2],
            SEGMENTS[1],
            Disk(0, 0, 1) & Disk(5, 5, 1),
            Polygon([(40.0, 40.0), (41.0, 40.0), (40.0, 41.0)]),
            Band(-9, -9, 9, 9, 0.3),
        ],
        WITHIN,
    ),
    ("a disk segment, a disk within", [Disk(0.5, 0.1, 1.7), SEGMENTS[3]], Disk(0.0, 0.0, 3.0)),
    # A window sweeps the zones of a row that reach into it and passes the
    # others' parity: within's rim and a rectangle with level sides (flat
    # pieces) far left of most segments, a nearly level band across them all.
    (
        "hexagons within far and level pieces",
        SEGMENTS,
        Disk(-8.0, 0.5, 11.0) - Band(-6.0, -1.0, 6.0, 0.4, 0.25) - Polygon([(-5.0, 1.05), (-3.5, 1.05), (-3.5, 3.05), (-5.0, 3.05)]),
    ),
]


def expected_rows(grid, segments, within):
    """Each segment's coverage image, from `coverage` of the whole grid."""
    rows = []
    for s in segments:
        shape = s if within is None else s & within
        if grid._affine is not None:
            rows.append(grid.coverage(shape).ravel())
        else:
            rows.append(fenwok.coverage(shape, grid.u, grid.v, grid.dudx, grid.dudy, grid.dvdx, grid.dvdy).ravel())
    return np.array(rows)


@pytest.mark.parametrize("grid", [AFFINE, distorted_grid()], ids=["affine", "distorted"])
@pytest.mark.parametrize("name, segments, within", ROW_CASES, ids=[c[0] for c in ROW_CASES])
def test_rows_are_coverage_bit_for_bit(grid, name, segments, within):
    S = grid.segment_coverage(segments, within=within)
    assert isinstance(S, sparse.csr_array) and S.shape == (len(segments), grid.x.size)
    assert S.has_canonical_format and np.all(S.data != 0.0)  # no stored zeros, no duplicates
    expected = expected_rows(grid, segments, within)
    assert np.array_equal(bits(S.toarray()), bits(expected))


def test_empty_and_outside_segments_give_empty_rows():
    S = AFFINE.segment_coverage([Disk(0, 0, 1) & Disk(5, 5, 1), Disk(100, 100, 2), SEGMENTS[0], Disk(0, 0, 0.0)], within=WITHIN)
    assert list(np.diff(S.indptr)) == [0, 0, S.indptr[3] - S.indptr[2], 0] and S.indptr[3] > S.indptr[2]


@pytest.mark.parametrize("grid", [AFFINE, distorted_grid()], ids=["affine", "distorted"])
def test_column_sums_match_the_union(grid):
    S = grid.segment_coverage(SEGMENTS, within=WITHIN)
    total = np.asarray(S.sum(axis=0))
    pupil = union(*SEGMENTS) & WITHIN
    if grid._affine is not None:
        expected = grid.coverage(pupil).ravel()
    else:
        expected = fenwok.coverage(pupil, grid.u, grid.v, grid.dudx, grid.dudy, grid.dvdx, grid.dvdy).ravel()
    assert np.max(np.abs(total - expected)) <= 1e-15


def test_the_per_pixel_function_matches_the_grid_method():
    grid = distorted_grid(20, 22)
    args = (grid.u, grid.v, grid.dudx, grid.dudy, grid.dvdx, grid.dvdy)
    a = segment_coverage(SEGMENTS, *args, within=WITHIN)
    b = grid.segment_coverage(SEGMENTS, within=WITHIN)
    assert (a != b).nnz == 0
    # Broadcast inputs, one Jacobian for every pixel: the per-pixel path
    # against the affine grid's sweep (two algorithms, so to rounding).
    c = segment_coverage(SEGMENTS, AFFINE.u, AFFINE.v, 0.21, 0.03, -0.02, 0.2, within=WITHIN)
    d = AFFINE.segment_coverage(SEGMENTS, within=WITHIN)
    assert np.max(np.abs((c - d).toarray())) <= 1e-14


@pytest.mark.parametrize("workers", [2, 5])
def test_workers_give_the_same_matrix(workers):
    one = AFFINE.segment_coverage(SEGMENTS, within=WITHIN, workers=1)
    many = AFFINE.segment_coverage(SEGMENTS, within=WITHIN, workers=workers)
    assert np.array_equal(one.indptr, many.indptr) and np.array_equal(one.indices, many.indices)
    assert np.array_equal(bits(one.data), bits(many.data))


# ---------------------------------------------------------------------------
# Layouts


def test_ring_order_and_missing():
    pitch = FLAT + 0.05
    segs, centres = hexagonal_segments(3, FLAT, 0.05, centre_segment=True)
    assert len(segs) == 1 + 6 + 12 + 18 and centres.shape == (37, 2)
    assert np.array_equal(centres[0], [0.0, 0.0])
    # Ring k starts on the u axis at k pitches and turns counter-clockwise.
    for k, start in ((1, 1), (2, 7), (3, 19)):
        ring = centres[start : start + 6 * k]
        assert np.allclose(ring[0], [k * pitch, 0.0], rtol=0, atol=1e-12)
        angles = np.unwrap(np.arctan2(ring[:, 1], ring[:, 0]))
        assert np.all(np.diff(angles) > 0) and angles[-1] - angles[0] < 2 * math.pi
        radii = np.hypot(*ring.T)
        assert radii.max() <= k * pitch + 1e-12 and radii.min() >= k * pitch * math.sqrt(3) / 2 - 1e-12
    for s, c in zip(segs, centres):
        assert (s.uc, s.vc) == tuple(c) and s.radius == pytest.approx(FLAT / math.sqrt(3), rel=1e-15)
        # A vertex at the top with angle 0: the flats are vertical.
        assert np.max(s.rings[0][:, 1]) == pytest.approx(c[1] + s.radius, abs=1e-12)
    # The mirror turned and moved; indices left out.
    turned, tc = hexagonal_segments(3, FLAT, 0.05, centre=(1.0, 2.0), angle=0.7, centre_segment=True, missing=(0, 5, 20))
    keep = [k for k in range(37) if k not in (0, 5, 20)]
    rot = np.array([[math.cos(0.7), -math.sin(0.7)], [math.sin(0.7), math.cos(0.7)]])
    assert len(turned) == 34 and np.allclose(tc, centres[keep] @ rot.T + [1.0, 2.0], rtol=0, atol=1e-12)


def test_gap_zero_shares_vertices_and_has_no_seam():
    segs, centres = hexagonal_segments(2, 1.3, 0.0, centre_segment=True, angle=0.3, centre=(0.1, 0.05))
    vertex_sets = [{(float(x), float(y)) for x, y in s.rings[0]} for s in segs]
    pitch = 1.3
    for i in range(len(segs)):
        for j in range(i + 1, len(segs)):
            if abs(math.dist(centres[i], centres[j]) - pitch) < 1e-9:
                assert len(vertex_sets[i] & vertex_sets[j]) == 2, (i, j)  # the same doubles, bit for bit
    grid = PixelGrid((60, 60), origin=(-4.5, -4.4), jacobian=((0.15, 0.02), (-0.01, 0.15)))
    S = grid.segment_coverage(segs)
    cover = grid.coverage(union(*segs)).ravel()
    assert cover.max() == 1.0
    # Pixels whose four corners are deep inside the mirror are whole: no seam.
    inner = np.hypot(grid.u - 0.1, grid.v - 0.05).ravel() < 2.2 * pitch * math.sqrt(3) / 2 - 0.2
    assert np.all(cover[inner] == 1.0)
    # Split pixels sum to 1 up to the rounding of their parts (one unit of 2^-52 or so).
    total = np.asarray(S.sum(axis=0))
    assert np.max(total) <= 1.0 + 4e-16 and np.max(np.abs(total - cover)) <= 4e-16


def test_spiders():
    bands = spiders(4, 0.2, 0.5, 3.0, angle=0.25, centre=(1.0, -1.0))
    assert len(bands) == 4
    for k, b in enumerate(bands):
        t = 0.25 + k * math.pi / 2
        assert (b.u1, b.v1) == pytest.approx((1.0 + 0.5 * math.cos(t), -1.0 + 0.5 * math.sin(t)), abs=1e-15)
        assert (b.u2, b.v2) == pytest.approx((1.0 + 3.0 * math.cos(t), -1.0 + 3.0 * math.sin(t)), abs=1e-15)
        assert b.width == 0.2


# ---------------------------------------------------------------------------
# Zernike terms


def closed_forms(x, y):
    """Noll's Z_1 .. Z_11 written out (normalised to a mean square of 1 on the unit disk)."""
    r2 = x * x + y * y
    r = np.sqrt(r2)
    t = np.arctan2(y, x)
    return [
        np.ones_like(x), 2 * x, 2 * y, math.sqrt(3) * (2 * r2 - 1),
        math.sqrt(6) * r2 * np.sin(2 * t), math.sqrt(6) * r2 * np.cos(2 * t),
        math.sqrt(8) * (3 * r2 - 2) * r * np.sin(t), math.sqrt(8) * (3 * r2 - 2) * r * np.cos(t),
        math.sqrt(8) * r2 * r * np.sin(3 * t), math.sqrt(8) * r2 * r * np.cos(3 * t),
        math.sqrt(5) * (6 * r2 * r2 - 6 * r2 + 1),
    ]  # fmt: skip


def test_zernike_closed_forms_and_monomials():
    assert [noll_index(j) for j in range(1, 12)] == [
        (0, 0), (1, 1), (1, -1), (2, 0), (2, -2), (2, 2), (3, -1), (3, 1), (3, -3), (3, 3), (4, 0)
    ]  # fmt: skip
    rng = np.random.default_rng(3)
    x, y = rng.uniform(-1, 1, (2, 200))
    for j, z in enumerate(closed_forms(x, y), start=1):
        assert np.allclose(zernike(j, x, y), z, rtol=0, atol=1e-13), j
    for j in range(1, 29):
        poly = sum(c * x**a * y**b for (a, b), c in zernike_monomials(j).items())
        assert np.allclose(poly, zernike(j, x, y), rtol=0, atol=1e-12), j
    with pytest.raises(ValueError, match="j must be at least 1"):
        noll_index(0)


def test_zernike_orthonormal_on_the_unit_disk():
    # Gauss-Legendre in r (times r dr) and the trapezoid rule in theta are
    # exact for these polynomials' products (degree <= 12 in r, frequency <= 10).
    nr, nt, J = 12, 32, 21
    g, w = np.polynomial.legendre.leggauss(nr)
    r, wr = (g + 1) / 2, w / 2
    t = 2 * math.pi * np.arange(nt) / nt
    R, T = np.meshgrid(r, t, indexing="ij")
    weight = (wr * r)[:, None] * np.full(nt, 2 * math.pi / nt) / math.pi
    Z = np.array([zernike(j, R * np.cos(T), R * np.sin(T)) for j in range(1, J + 1)])
    gram = np.einsum("iab,jab,ab->ij", Z, Z, weight)
    assert np.allclose(gram, np.eye(J), rtol=0, atol=1e-12)


# ---------------------------------------------------------------------------
# The phase


def direct_phase(grid, S, centres, radius, coef):
    dense = S.toarray()
    u, v = grid.u.ravel(), grid.v.ravel()
    phase = np.zeros(u.size)
    for k in range(len(centres)):
        x, y = (u - centres[k, 0]) / radius[k], (v - centres[k, 1]) / radius[k]
        phase += dense[k] * sum(coef[k, j] * zernike(j + 1, x, y) for j in range(coef.shape[1]))
    return phase.reshape(grid.shape)


@pytest.mark.parametrize("grid", [AFFINE, distorted_grid()], ids=["affine", "distorted"])
@pytest.mark.parametrize("J", [1, 3, 11])
def test_phase_matches_a_direct_evaluation(grid, J):
    rng = np.random.default_rng(J)
    S = grid.segment_coverage(SEGMENTS, within=WITHIN)
    radius = np.full(len(SEGMENTS), FLAT / math.sqrt(3)) * rng.uniform(0.9, 1.1, len(SEGMENTS))
    coef = rng.normal(size=(len(SEGMENTS), J))
    phase = grid.segment_phase(S, CENTRES, radius, coef)
    expected = direct_phase(grid, S, CENTRES, radius, coef)
    assert phase.shape == grid.shape
    assert np.allclose(phase, expected, rtol=0, atol=1e-12 * np.abs(coef).sum(axis=1).max())
    # One radius for all; outside the segments the phase is 0.
    same = grid.segment_phase(S, CENTRES, FLAT / math.sqrt(3), coef)
    assert np.allclose(same, direct_phase(grid, S, CENTRES, np.full(len(SEGMENTS), FLAT / math.sqrt(3)), coef), rtol=0, atol=1e-11)
    assert np.all(phase.ravel()[np.asarray(S.sum(axis=0)) == 0] == 0)


def test_piston_is_the_coverage_weighted_sum():
    S = AFFINE.segment_coverage(SEGMENTS, within=WITHIN)
    piston = np.arange(1.0, len(SEGMENTS) + 1)
    phase = AFFINE.segment_phase(S, CENTRES, 1.0, piston[:, None])
    assert np.allclose(phase.ravel(), S.T @ piston, rtol=1e-15, atol=0)


# ---------------------------------------------------------------------------
# Bad input


def test_empty_segments_give_an_empty_matrix():
    S = AFFINE.segment_coverage([], within=WITHIN)
    assert S.shape == (0, AFFINE.x.size) and S.nnz == 0
    grid = distorted_grid(5, 6)
    S = segment_coverage([], grid.u, grid.v, grid.dudx, grid.dudy, grid.dvdx, grid.dvdy)
    assert S.shape == (0, 30)


LAYOUT_ERRORS = [
    (dict(flat_to_flat=0.0), "flat_to_flat must be positive"),
    (dict(flat_to_flat=-1.0), "flat_to_flat"),
    (dict(flat_to_flat=math.inf), "flat_to_flat"),
    (dict(gap=-0.1), "gap"),
    (dict(gap=math.nan), "gap"),
    (dict(rings=-1), "rings"),
    (dict(missing=(18,)), r"missing\[0\]"),
    (dict(centre=(0.0, math.inf)), r"centre\[1\]"),
]


@pytest.mark.parametrize("change, message", LAYOUT_ERRORS, ids=[m for _, m in LAYOUT_ERRORS])
def test_layout_errors_name_the_parameter(change, message):
    args = dict(rings=2, flat_to_flat=1.0, gap=0.01) | change
    with pytest.raises(ValueError, match=message):
        hexagonal_segments(args.pop("rings"), args.pop("flat_to_flat"), args.pop("gap"), **args)


def test_call_errors_name_the_parameter():
    with pytest.raises(TypeError, match=r"segments\[1\] must be a fenwok shape"):
        AFFINE.segment_coverage([SEGMENTS[0], (0.0, 0.0)])
    with pytest.raises(TypeError, match="segments must be a sequence of shapes"):
        AFFINE.segment_coverage(SEGMENTS[0])
    with pytest.raises(TypeError, match="within must be a fenwok shape"):
        AFFINE.segment_coverage(SEGMENTS, within=3.0)
    with pytest.raises(ValueError, match="spiders.*width"):
        spiders(3, -0.1, 0.0, 1.0)
    S = AFFINE.segment_coverage(SEGMENTS, within=WITHIN)
    K = len(SEGMENTS)
    bad = [
        ((S, CENTRES, 1.0, np.zeros((K + 1, 3))), "coefficients must have shape"),
        ((S, CENTRES, 1.0, np.zeros(K)), "coefficients must have shape"),
        ((S, CENTRES[:-1], 1.0, np.zeros((K, 3))), "centres must have shape"),
        ((S, CENTRES, np.ones(K - 1), np.zeros((K, 3))), "radius must be one number or one per segment"),
        ((S, CENTRES, 0.0, np.zeros((K, 3))), "radius must be finite and positive"),
        ((S[:, :10], CENTRES, 1.0, np.zeros((K, 3))), "S has 10 columns"),
    ]
    for args, message in bad:
        with pytest.raises(ValueError, match=message):
            AFFINE.segment_phase(*args)
    with pytest.raises(ValueError, match="basis must be 'zernike'"):
        AFFINE.segment_phase(S, CENTRES, 1.0, np.zeros((K, 3)), basis="legendre")


def test_without_scipy_the_error_says_what_to_install(monkeypatch):
    monkeypatch.setitem(sys.modules, "scipy", None)
    monkeypatch.setitem(sys.modules, "scipy.sparse", None)
    with pytest.raises(ImportError, match=r"fenwok\[sparse\]"):
        AFFINE.segment_coverage(SEGMENTS)
