"""The benchmarks' reports, all from one results document (what results.json holds).

record() turns the timed workloads into that document; console() prints it,
markdown() gives the README's tables, plot() draws docs/bench.png, and
targets() evaluates the table of targets on it.
"""

import dataclasses
import operator
from collections.abc import Callable

import numpy as np

from contenders import COMPOSITION, FOUR_WRITTEN, GRAD_COVERAGE, GRAD_DENSE, GRAD_SPARSE, PRODUCT
from harness import KINDS, at_workers, ns_per_point, skipped_counts


def fmt_ns(x):
    return f"{x:.3g}" if x < 100 else f"{x:,.0f}"


def reference(cs, kind, workers):
    """The first contender of that kind with those workers, else the first of that kind."""
    same = [c for c in cs if c.kind == kind and c.workers == workers]
    return (same or [c for c in cs if c.kind == kind])[0]


def record(machine, works, overhead, targets_of):
    """The results document: machine, workloads, call_overhead_ns, targets.

    Each contender's ratio_to_bound is to the bound at its own workers (at
    one thread where the workload has no such bound; None where it has no
    bound at all), its ratio_to_fenwok to the workload's first fenwok
    contender.
    """
    doc = dict(machine=machine, workloads=[], call_overhead_ns=overhead, targets=[])
    for w in works:
        cs = w["contenders"]
        t_fw = ns_per_point(reference(cs, "fenwok", None))
        bounded = any(c.kind == "bound" for c in cs)
        rows = []
        for c in cs:
            row = dict(name=c.name, kind=c.kind, points_timed=c.points, note=c.note)
            if c.workers is not None:
                row["workers"] = c.workers
            t = ns_per_point(c)
            rows.append(dict(row, ns_per_point=t, ns_per_point_min=ns_per_point(c, min),
                             ratio_to_bound=t / ns_per_point(reference(cs, "bound", c.workers)) if bounded else None,
                             ratio_to_fenwok=t / t_fw, samples_ns=c.samples))  # fmt: skip
        doc["workloads"].append(dict(key=w["key"], title=w["title"], points=w["points"], checks=w["checks"],
                                     facts=w["facts"], contenders=rows))  # fmt: skip
    doc["targets"] = [dict(target=t, value=r, measured=h, met=m) for t, r, h, m in targets(doc, targets_of)]
    return doc


RELATIONS = {"<=": operator.le, "<": operator.lt, ">=": operator.ge}


def threads_text(workers, cores):
    return at_workers("", workers).removeprefix(", ") + (" (all cores)" if workers == cores else "")


def targets(doc, table):
    """(text, measured value, how it reads, met or None) of each target on a workload of doc.

    A target of the workers "each" gives one line per thread count.
    """
    by, counts = {"call_overhead": doc["call_overhead_ns"]}, {}
    for w in doc["workloads"]:
        by[w["key"]] = {c["name"]: c["ns_per_point"] for c in w["contenders"]}
        counts[w["key"]] = sorted({c["workers"] for c in w["contenders"] if "workers" in c})
    cores = doc["machine"].get("cores")
    out = []
    for g in table:
        t = by.get(g.workload)
        if t is None:
            continue
        have = counts.get(g.workload, [])
        # With no thread counts the names without one are not found: not measured.
        at = {None: [None], "all": have[-1:], "each": have}[g.workers] or [None]
        for w in at:
            text = g.text.replace("{threads}", threads_text(w, cores) if w else "all cores")
            num, den = at_workers(g.numerator, w), at_workers(g.denominator, w)
            if num not in t or den not in t:
                out.append((text, None, "", None))
                continue
            if g.measure == "us":
                r = (t[num] - t[den]) / 1000
                how = f"{num} - {den} = {r:.2f} µs, needs {g.relation} {g.threshold:g}"
            else:
                r = t[num] / t[den]
                how = f"{num} / {den} = {r:.2f}, needs {g.relation} {g.threshold:g}"
            out.append((text, r, how, RELATIONS[g.relation](r, g.threshold)))
    return out


def console(doc):
    m = doc["machine"]
    lines = [f"CPU: {m['cpu']} (flags: {' '.join(m['cpu_simd_flags'])})",
             f"SIMD target: {m['simd_target']}",
             f"statistic: median of {m['rounds']} interleaved rounds, ns per pixel (or grid point)", ""]  # fmt: skip
    for w in doc["workloads"]:
        cs = w["contenders"]
        lines.append(w["title"])
        lines.append(f"  {'contender':42} {'ns/px':>9} {'min':>9} {'x bound':>8} {'x fenwok':>9}")
        for c in cs:
            note = f"  ({c['note']})" if c["note"] else ""
            bound = "" if c["ratio_to_bound"] is None else f"{c['ratio_to_bound']:.2f}"
            lines.append(f"  {c['name']:42} {fmt_ns(c['ns_per_point']):>9} {fmt_ns(c['ns_per_point_min']):>9} "
                         f"{bound:>8} {c['ratio_to_fenwok']:>9.2f}{note}")  # fmt: skip
        if m.get("scalar_path") == "n/a" and not any(c["kind"] == "scalar" or "workers" in c for c in cs):
            lines.append(f"  {'fenwok scalar loop':42} {'n/a':>9}")
        for chk in w["checks"]:
            lines.append(chk.replace("timing: ", "  note: ") if chk.startswith("timing: ") else f"  check: {chk}")
        lines.append("")
    lines.append("call overhead, n = 1 (ns per call from a Python loop)")
    for name, ns in doc["call_overhead_ns"].items():
        lines.append(f"  {name:52} {ns:8.0f}")
    lines += ["", "targets of this run"]
    for t in doc["targets"]:
        state = "n/a" if t["met"] is None else ("met" if t["met"] else "NOT met")
        lines.append(f"  {state:8} {t['target']}" + (f" ({t['measured']})" if t["measured"] else ""))
    return "\n".join(lines)


# ---------------------------------------------------------------------------
# The README's tables


@dataclasses.dataclass(frozen=True)
class Column:
    """A contender's column: its time, with the time over fenwok's where ratio."""

    head: str
    name: str
    ratio: bool = True
    missing: str = ""


@dataclasses.dataclass(frozen=True)
class Fact:
    """A fact of the workload (its facts[key]) in a column, as fmt writes it; empty where the workload has none."""

    head: str
    key: str
    fmt: Callable[[object], str]


@dataclasses.dataclass(frozen=True)
class Table:
    """workload, fenwok, the bound, fenwok / bound, then the columns; fenwok names the contender of the fenwok columns.

    named_bound: the rows' bounds differ, and each bound cell names its own.
    """

    bound: str | None  # None: the workloads have no bound
    columns: tuple
    fenwok: str = "fenwok"
    named_bound: bool = False


TABLES = {
    "kernel": Table("memory bound", (
        Column("divider bound (8 divisions + 1 sqrt)", "bound: 8 divisions + 1 sqrt, in cache", ratio=False),
        Column("scalar loop", "fenwok scalar loop", missing="n/a"),
        Column("NumPy", "NumPy transcription"),
        Column("photutils (exact)", "photutils circular_overlap_grid (exact)"))),
    "disk": Table("memory bound", (
        Column("scalar loop", "fenwok scalar loop", missing="n/a"),
        Column("photutils (exact)", "photutils circular_overlap_grid (exact)"),
        Column("enclosed_circle (tangent line)", "fenwok enclosed_circle (tangent line)"),
        Column("disk_frac, same grid", "fenwok disk_frac, same grid (radius a)"))),
    "distortion": Table("memory bound", (Column("raw _fenwok", "fenwok"),), fenwok="fenwok.pixel_frac"),
    "mask": Table("memset", (
        Column("cv2", "cv2.fillPoly"),
        Column("PIL", "PIL ImageDraw.polygon"),
        Column("matplotlib", "matplotlib Path.contains_points"),
        Column("shapely", "shapely.contains_xy (prepared)"),
        Column("skimage", "skimage.draw.polygon2mask"))),
    "region": Table("memset", (
        Column("pycairo (A8, approximate)", "pycairo A8 fill"),
        Column("photutils (exact)", "photutils polygon_overlap_grid (exact)"),
        Column("shapely, per pixel", "shapely intersection per pixel"))),
    "region_distorted": Table("memory bound", ()),
    "mapping": Table(None, (
        Column("astropy all_pix2world", "astropy all_pix2world"),
        Column("photutils (exact)", "photutils aperture_photometry (exact)"))),
    "pupil": Table("bound", (
        Column("today's composition", COMPOSITION),
        Fact("its largest error", "composition_max_error", "{:.3g}".format),
        Fact("pixels on a boundary", "boundary_pixels", "{:,}".format),
        Fact("pixels where two or more meet", "meeting_pixels", "{:,}".format),
        Fact("(fenwok - bound) per such pixel, ns", "ns_per_meeting_pixel", fmt_ns)), named_bound=True),
    "grad": Table("bound", (
        Column("coverage_grad, sparse, 20 parameters", GRAD_SPARSE),
        Column("coverage_grad, dense, 4 parameters", GRAD_DENSE),
        Column("four images written", FOUR_WRITTEN),
        Fact("pixels on a boundary", "boundary_pixels", "{:,}".format),
        Fact("sparse entries", "stored", "{:,}".format)), fenwok=GRAD_COVERAGE, named_bound=True),
    "segments": Table("reference", (
        Column("S @ x", PRODUCT),
        Fact("speedup on 4 threads", "speedup_4", "{:.2f}x".format),
        Fact("on all cores", "speedup_all", "{:.2f}x".format),
        Fact("entries", "nnz", "{:,}".format),
        Fact("resident peak / matrix", "peak_over_matrix", "{:.2f}".format),
        Fact("column sums vs the union", "column_sum_error", "{:.1e}".format)), named_bound=True),
}  # fmt: skip


def markdown(doc, workloads, package_calls):
    """The README's tables, from a results document.

    workloads maps keys to entries, whose table says where each goes;
    package_calls maps the package's calls in the call-overhead table to the
    raw calls they run.
    """
    m = doc["machine"]
    out = [f"One thread on {m['cpu']}, SIMD target {m['simd_short']}; median of {m['rounds']} interleaved rounds; "
           "ns per pixel or grid point, and in brackets the time over fenwok's (above 1: fenwok is faster).", ""]  # fmt: skip
    tables = {}
    for w in doc["workloads"]:
        if w["key"] in workloads:
            tables.setdefault(workloads[w["key"]].table, []).append(w)
    for name, table in TABLES.items():
        if name not in tables:
            continue
        bounds = [table.bound, f"{table.fenwok} / {table.bound}"] if table.bound else []
        head = ["workload", table.fenwok, *bounds] + [col.head for col in table.columns]
        out += ["| " + " | ".join(head) + " |", "|" + "---|" * len(head)]
        for w in tables[name]:
            ws = {c["name"]: c for c in w["contenders"]}
            fw = ws[table.fenwok]["ns_per_point"]
            row = [w["title"], fmt_ns(fw)]
            if table.bound:
                bound = next(c for c in w["contenders"] if c["kind"] == "bound")
                bd = bound["ns_per_point"]
                named = f" ({bound['name'].removeprefix('bound: ')})" if table.named_bound else ""
                row += [fmt_ns(bd) + named, f"{fw / bd:.2f}"]
            for col in table.columns:
                if isinstance(col, Fact):
                    fact = w["facts"].get(col.key)
                    row.append("" if fact is None else col.fmt(fact))
                    continue
                c = ws.get(col.name)
                if c is None:
                    row.append(col.missing)
                elif col.ratio:
                    row.append(f"{fmt_ns(c['ns_per_point'])} ({fmt_ns(c['ns_per_point'] / fw)}x)")
                else:
                    row.append(fmt_ns(c["ns_per_point"]))
            out.append("| " + " | ".join(row) + " |")
        out.append("")
    if "scaling" in tables:
        out += scaling(m, tables["scaling"])
    out += ["| target | measured in this run | |", "|---|---|---|"]
    for t in doc["targets"]:
        state = "n/a" if t["met"] is None else ("met" if t["met"] else "**not met**")
        out.append(f"| {t['target']} | {t['measured'] or 'n/a'} | {state} |")
    out += ["", "| call, n = 1 | ns per call | over the raw call (µs) |", "|---|---|---|"]
    calls = doc["call_overhead_ns"]
    for k, v in calls.items():
        raw = package_calls.get(k)
        over = f"{(v - calls[raw]) / 1000:.2f}" if raw in calls else ""
        out.append(f"| {k} | {v:,.0f} | {over} |")
    return "\n".join(out)


def scaling(m, works):
    """The scaling table: per workload a row per thread count, fenwok beside the bound on as many threads."""
    cores = m["cores"]
    out = [f"Threads on the same machine ({cores} cores); ns per pixel or grid point; speedup: the time on one thread "
           "over the time on as many as the row says.", "",
           "| workload | threads | fenwok | speedup | bound on as many threads | its speedup | fenwok / bound |",
           "|---|---|---|---|---|---|---|"]  # fmt: skip
    for w in works:
        fen = sorted((c for c in w["contenders"] if c["kind"] == "fenwok" and "workers" in c), key=lambda c: c["workers"])
        bounds = {c["workers"]: c["ns_per_point"] for c in w["contenders"] if c["kind"] == "bound" and "workers" in c}
        t1 = fen[0]["ns_per_point"]
        b1 = bounds.get(1)
        for i, c in enumerate(fen):
            t, b = c["ns_per_point"], bounds.get(c["workers"])
            row = [w["title"] if i == 0 else "", threads_text(c["workers"], cores), fmt_ns(t), f"{t1 / t:.2f}"]
            row += ["", "", ""] if b is None else [fmt_ns(b), f"{b1 / b:.2f}", f"{t / b:.2f}"]
            out.append("| " + " | ".join(row) + " |")
    skipped = skipped_counts(cores)
    if skipped:
        out.append(f"\nNot measured: {', '.join(map(str, skipped))} threads (more than the {cores} cores).")
    return out + [""]


# ---------------------------------------------------------------------------
# The chart

COLOURS = {"fenwok": "#d62728", "scalar": "#ff9896", "target": "#f7b6d2", "bound": "#7f7f7f", "compute": "#c7c7c7",
           "peer": "#1f77b4"}  # fmt: skip
assert set(COLOURS) == set(KINDS)


def plot(doc, path):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    # One thread: the workloads of several threads are in the scaling table.
    works = [w for w in doc["workloads"] if not any("workers" in c for c in w["contenders"])]
    machine = doc["machine"]
    heights = [len(w["contenders"]) for w in works]
    fig, axes = plt.subplots(len(works), 1, figsize=(9, 0.27 * sum(heights) + 0.8 * len(works) + 0.4),
                             gridspec_kw={"height_ratios": heights}, layout="constrained")  # fmt: skip
    axes = np.atleast_1d(axes)
    for ax, w in zip(axes, works):
        cs = w["contenders"][::-1]
        t = [c["ns_per_point"] for c in cs]
        ax.barh(range(len(cs)), t, color=[COLOURS[c["kind"]] for c in cs])
        ax.set_yticks(range(len(cs)), [c["name"] for c in cs], fontsize=8)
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
