"""The benchmarks' tables: the workloads (WORKLOADS) and the targets on them (TARGETS).

A workload is one row of WORKLOADS (harness.Workload): its data function
(data.py), its contenders (contenders.py), its checks and notes (checks.py)
and the README table that shows it (report.TABLES). A target is one row of
TARGETS (harness.Target): a workload, a pair of its contenders' names, a
relation and a threshold.
"""

import checks as ck
import contenders as co
import data as da
from harness import Target, Workload

# The contenders that families share.
KERNEL = (co.shipped, co.scalar_loop)
SCALING = (co.package_at_each_count, co.stream_at_each_count)
MASK = (co.shipped, co.scalar_loop, co.memset_bound, co.cv2_fill, co.pil_polygon, co.skimage_mask, co.matplotlib_path,
        co.shapely_contains)  # fmt: skip
REGION = (co.region_package, co.memset_bound, co.cairo_fill, co.shapely_pixels)
IDENTITY_REGION = (co.region_package, co.memset_bound, co.photutils_polygon, co.shapely_pixels)
DISK = (co.disk_shipped, co.disk_scalar_loop, co.stream_bound)
DISTORTION = (co.package_one_thread, co.shipped, co.stream_bound)
MEMSET_SCALING = (co.package_at_each_count, co.memset_at_each_count)

WORKLOADS = {w.key: w for w in (
    Workload("pixel_frac_random", da.pixel_frac_random,
             (*KERNEL, co.each_target, co.stream_bound, co.divider_bound, co.numpy_peer),
             (ck.bit_for_bit, ck.all_cases_hit), (ck.runs_like_target,), table="kernel"),
    Workload("pixel_frac_each", da.pixel_frac_each,
             (*KERNEL, co.stream_bound, co.divider_bound, co.numpy_peer), (ck.bit_for_bit,), table="kernel"),
    Workload("pixel_frac_image", da.pixel_frac_image,
             (*KERNEL, co.stream_bound, co.divider_bound, co.numpy_peer), (ck.bit_for_bit, ck.covered_area), table="kernel"),
    Workload("enclosed_circle", da.circle,
             (*KERNEL, co.each_target, co.stream_bound, co.numpy_peer, co.photutils_circle),
             (ck.bit_for_bit, ck.against_photutils, ck.disk_area), table="kernel"),
    Workload("enclosed_strut", da.strut, (*KERNEL, co.stream_bound, co.numpy_peer), (ck.bit_for_bit, ck.strut_in_range),
             table="kernel"),
    Workload("disk_sheared", da.disk_sheared, DISK, (ck.scalar_bits, ck.exact_area, ck.disk_spot_exact), table="disk"),
    Workload("disk_identity", da.disk_identity, (co.disk_shipped, co.stream_bound, co.photutils_circle),
             (ck.disk_against_photutils,), table="disk"),
    Workload("disk_rim", da.disk_rim, (*DISK, co.disk_tangent_peer),
             (ck.scalar_bits, ck.disk_tangent_check, ck.disk_spot_exact), table="disk"),
    Workload("ellipse_sheared", da.ellipse_sheared, (*DISK, co.disk_same_grid),
             (ck.scalar_bits, ck.exact_area, ck.disk_spot_exact, ck.disk_same_grid_check), table="disk"),
    Workload("poly_star", da.star_polygon, MASK, (ck.mask_bytes, ck.mask_peers), table="mask"),
    Workload("poly_random", da.random_polygon, MASK, (ck.mask_bytes, ck.mask_peers), table="mask"),
    # Exact polygon coverage: affine grids, identity pixels beside photutils,
    # and pixels with a Jacobian each.
    Workload("region_star", da.star_region, REGION, (ck.region_exact, ck.region_cairo), table="region"),
    Workload("region_random", da.random_region, REGION, (ck.region_exact, ck.region_cairo), table="region"),
    Workload("region_star_identity", da.identity_star, IDENTITY_REGION, (ck.region_exact, ck.region_photutils),
             table="region"),
    Workload("region_random_identity", da.identity_random, IDENTITY_REGION, (ck.region_exact, ck.region_photutils),
             table="region"),
    Workload("region_distorted", da.distorted_star, (co.region_package, co.stream_bound), (ck.distorted_exact,),
             table="region_distorted"),
    # One thread, the package and the raw module, on one image with a repeated
    # and with a varying Jacobian.
    Workload("pixel_frac_repeated", da.repeated_image, DISTORTION, (ck.package_is_raw, ck.covered_area),
             table="distortion"),
    Workload("pixel_frac_distorted", da.distorted_image, DISTORTION, (ck.package_is_raw, ck.jacobian_varies),
             table="distortion"),
    # Segmented pupils, each one composed shape: on affine grids beside the
    # image write and the composition of per-primitive calls, and with a
    # Jacobian per pixel beside the stream of its six inputs.
    Workload("pupil_18", da.pupil_18, (co.region_package, co.memset_bound, co.composition),
             (ck.pupil_area, ck.boundaries_meet, ck.composition_where_boundaries_meet), (ck.cost_per_meeting_pixel,),
             table="pupil"),
    Workload("pupil_798", da.pupil_798, (co.region_package, co.memset_bound), (ck.pupil_area, ck.boundaries_meet),
             (ck.cost_per_meeting_pixel,), table="pupil"),
    Workload("pupil_18_distorted", da.pupil_18_distorted, (co.region_package, co.stream_bound),
             (ck.pupil_distorted, ck.jacobian_varies), table="pupil"),
    # Derivatives of a composed pupil beside its coverage and the image writes.
    Workload("grad_pupil_18", da.grad_pupil_18, (co.grad_contenders,), (ck.grad_pupil,), (ck.grad_cost_per_boundary_pixel,),
             table="grad"),
    # Segmented mirrors: one sparse row per segment beside the pupil's
    # coverage as one shape, and the phase beside the sparse products.
    Workload("segments_798", da.segments_798, (co.segment_rows,), (ck.segment_rows, ck.segment_memory),
             (ck.segment_speedups,), table="segments"),
    Workload("segment_phase_798", da.segment_phase_798, (co.segment_phase,), (ck.segment_phase,), table="segments"),
    # Grids from WCSs beside astropy's own transformation, aperture
    # photometry beside photutils'.
    Workload("wcs_grid", da.wcs_grid, (co.wcs_package, co.astropy_pixels), (ck.wcs_against_astropy,), table="mapping"),
    Workload("photometry", da.photometry, (co.photometry_package, co.photutils_photometry),
             (ck.photometry_against_photutils,), table="mapping"),
    # The package at every worker count beside the bounds at as many threads.
    Workload("scaling_pixel_frac_random", da.scaling(da.pixel_frac_random), SCALING, (ck.every_count_is_raw,),
             table="scaling"),
    Workload("scaling_pixel_frac_image", da.scaling(da.pixel_frac_image, 4096), SCALING,
             (ck.every_count_is_raw, ck.covered_area), table="scaling"),
    Workload("scaling_enclosed_circle", da.scaling(da.circle, 4096), SCALING, (ck.every_count_is_raw, ck.disk_area),
             table="scaling"),
    Workload("scaling_poly_star", da.scaling(da.star_polygon), MEMSET_SCALING,
             (ck.every_count_is_raw, ck.mask_bytes), table="scaling"),
    Workload("scaling_pupil_18", da.scaling(da.pupil_18), MEMSET_SCALING, (ck.every_count_is_one_worker, ck.pupil_area),
             table="scaling"),
    Workload("scaling_pupil_798", da.scaling(da.pupil_798), MEMSET_SCALING, (ck.every_count_is_one_worker, ck.pupil_area),
             table="scaling"),
    Workload("dask", da.dask_disk, (co.dask_threads,), (ck.every_thread_count_the_direct_call,), table="scaling"),
)}  # fmt: skip

FW, SCALAR, STREAM8, MEMSET = "fenwok", "fenwok scalar loop", "bound: stream 8 in, 1 out", "bound: memset"
STREAM6, CAIRO, PHOTUTILS = "bound: stream 6 in, 1 out", "pycairo A8 fill", "photutils polygon_overlap_grid (exact)"
TARGETS = (
    Target("pixel_frac_random", FW, STREAM8, "<=", 1.5, "pixel_frac shared edge, random pixels: at most 1.5x the memory bound"),
    Target("pixel_frac_random", SCALAR, FW, ">=", 6.0,
           "pixel_frac shared edge, random pixels: at least 6x faster than the scalar loop"),
    Target("pixel_frac_image", FW, STREAM8, "<=", 1.5, "pixel_frac, image: at most 1.5x the memory bound"),
    Target("enclosed_circle", FW, STREAM8, "<=", 1.2, "enclosed_circle, disk: at most 1.2x the memory bound"),
    Target("enclosed_circle", FW, "photutils circular_overlap_grid (exact)", "<", 1.0,
           "enclosed_circle, disk: faster than photutils' exact overlap"),
    Target("poly_star", FW, "cv2.fillPoly", "<", 1.0, "poly_grid_contains, 12-vertex star: faster than cv2.fillPoly"),
    Target("poly_random", FW, "cv2.fillPoly", "<", 1.0, "poly_grid_contains, 1000 vertices: faster than cv2.fillPoly"),
    Target("poly_star", FW, MEMSET, "<=", 2.0, "poly_grid_contains, 12-vertex star: at most 2x memset"),
    Target("region_star", FW, MEMSET, "<=", 2.0, "exact polygon coverage, 12-vertex star: at most 2x memset"),
    Target("region_random", FW, MEMSET, "<=", 4.0, "exact polygon coverage, 1000 vertices: at most 4x memset"),
    Target("region_random", FW, CAIRO, "<", 1.0, "exact polygon coverage, 1000 vertices: faster than pycairo's A8 fill"),
    Target("region_star_identity", PHOTUTILS, FW, ">=", 50.0,
           "exact polygon coverage, 12-vertex star: at least 50x faster than photutils' exact overlap"),
    Target("region_random_identity", PHOTUTILS, FW, ">=", 50.0,
           "exact polygon coverage, 1000 vertices: at least 50x faster than photutils' exact overlap"),
    Target("region_distorted", FW, STREAM6, "<=", 3.0,
           "exact polygon coverage, 12-vertex star, a Jacobian per pixel: at most 3x the memory bound"),
    Target("disk_sheared", FW, "bound: stream 2 in, 1 out", "<=", 1.3,
           "disk_frac, sheared grid, radius 700: at most 1.3x the bound of reading u, v and writing out"),
    Target("disk_identity", "photutils circular_overlap_grid (exact)", FW, ">=", 1.5,
           "disk_frac, square pixels: at least 1.5x faster than photutils' exact overlap"),
    Target("disk_rim", FW, "bound: stream 6 in, 1 out", "<=", 3.0,
           "disk_frac, radius 3, a Jacobian per pixel: at most 3x the bound of its inputs"),
    Target("disk_rim", FW, "fenwok enclosed_circle (tangent line)", "<=", 2.0,
           "disk_frac, radius 3, a Jacobian per pixel: at most 2x enclosed_circle"),
    Target("ellipse_sheared", FW, "fenwok disk_frac, same grid (radius a)", "<=", 1.5,
           "ellipse_frac a = 700, b = 300 turned, sheared grid: at most 1.5x the disk"),
    Target("pixel_frac_distorted", "fenwok.pixel_frac", STREAM8, "<=", 1.2,
           "fenwok.pixel_frac, image with a Jacobian per pixel, one thread: at most 1.2x the memory bound"),
    Target("pupil_18", FW, MEMSET, "<=", 2.0, "composed pupil, 18 segments, 4096x4096 sheared grid: at most 2x the image write"),
    Target("pupil_18", co.COMPOSITION, FW, ">=", 2.0,
           "composed pupil, 18 segments: at least 2x faster than today's composition of per-primitive calls"),
    Target("pupil_798", FW, MEMSET, "<=", 4.0, "composed pupil, 798 segments, 2048x2048 sheared grid: at most 4x the image write"),
    Target("pupil_18_distorted", FW, STREAM6, "<=", 3.0,
           "composed pupil, 18 segments, a Jacobian per pixel: at most 3x the bound of its six inputs"),
    Target("grad_pupil_18", co.GRAD_SPARSE, co.GRAD_COVERAGE, "<=", 2.0,
           "derivatives of the 18-segment pupil, sparse, 20 primitive parameters: at most 2x the coverage alone"),
    Target("grad_pupil_18", co.GRAD_DENSE, co.COVERAGE_AND_WRITE, "<=", 1.5,
           "derivatives of the 18-segment pupil, dense, the four whole-shape parameters: at most 1.5x the coverage and "
           "four images written"),
    Target("segments_798", FW, co.UNION_COVERAGE, "<=", 3.0,
           "segment_coverage, 798 segments, 2048x2048: at most 3x the coverage of their union within the occulters"),
    Target("segment_phase_798", FW, co.TRANSPOSE_PRODUCT, "<=", 2.0,
           "segment_phase, piston, tip and tilt of 798 segments: at most 2x one sparse product over the same matrix"),
    Target("wcs_grid", FW, "astropy all_pix2world", "<=", 3.0,
           "PixelGrid.from_wcs, 4096x4096 SIP WCS: at most 3x astropy's all_pix2world on the same pixels"),
    Target("photometry", co.PHOTUTILS_PHOTOMETRY, FW, ">=", 2.0,
           "photometry, 10,000 disks of radius 5 on 4096x4096: at least 2x faster than photutils' exact aperture photometry"),
    # {threads}: the thread count of the contenders compared.
    Target("scaling_pixel_frac_random", FW, STREAM8, "<=", 1.5,
           "pixel_frac shared edge, random pixels, {threads}: at most 1.5x the memory bound on as many", workers="all"),
    Target("scaling_pixel_frac_image", FW, STREAM8, "<=", 1.3,
           "pixel_frac, 4096x4096 image, {threads}: at most 1.3x the memory bound on as many", workers="each"),
    Target("scaling_enclosed_circle", FW, STREAM8, "<=", 1.3,
           "enclosed_circle, 4096x4096 disk, {threads}: at most 1.3x the memory bound on as many", workers="each"),
    Target("scaling_poly_star", FW, MEMSET, "<=", 1.3,
           "poly_grid_contains, 12-vertex star, {threads}: at most 1.3x memset on as many", workers="each"),
    Target("dask", "dask map_blocks, 1 thread", "dask map_blocks, 4 threads", ">=", 2.5,
           "dask map_blocks, 8192x8192 disk in 2048x2048 chunks: at least 2.5x faster on 4 threads than on 1"),
    Target("call_overhead", "fenwok.pixel_frac (NumPy interface, shared edge)", "pixel_frac (shared edge)", "<=", 8.0,
           "fenwok.pixel_frac, n = 1: at most 8 µs more than the raw call", measure="us"),
    Target("call_overhead", "fenwok.enclosed_circle (NumPy interface)", "enclosed_circle", "<=", 6.0,
           "fenwok.enclosed_circle, n = 1: at most 6 µs more than the raw call", measure="us"),
    Target("call_overhead", "fenwok.poly_grid_contains (NumPy interface)", "poly_grid_contains", "<=", 6.0,
           "fenwok.poly_grid_contains, n = 1: at most 6 µs more than the raw call", measure="us"),
)  # fmt: skip
