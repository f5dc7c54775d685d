"""Targets, the terminal report, docs/bench.md and docs/bench.png."""
import os

from harness import format_ns


def figure_of(key, row):
    """A row's figure for a target: a key of its result dict, or one derived
    from several."""
    if key == "native_us_per_call":
        return row["native_ns_per_call"] / 1e3
    if key == "redact_over_scan":
        return row["native_ns_per_call"] / row["scan_ns_per_call"]
    if key == "over_hashlib":
        return row["native_ns_per_call"] / row["hashlib_bytes_ns_per_call"]
    return row.get(key)


def cpu_figure_of(key, row):
    """The same figure from the thread's CPU time instead of the wall clock,
    for the per-call and throughput figures; None for the others."""
    cpu = row.get("native_cpu_ns_per_call")
    if not cpu:
        return None
    if key == "native_us_per_call":
        return cpu / 1e3
    if key == "native_mb_per_s":
        return row["bytes_per_call"] / cpu * 1e3
    return None


def evaluate_targets(rows, startup):
    """Every target of every row, in row order, with its figure and PASS,
    MISS or SKIP (not measured)."""
    out = []
    for row in rows:
        for t in row.get("targets", []):
            value = figure_of(t["figure"], row)
            passed = None if value is None else {
                ">=": value >= t["threshold"], "<=": value <= t["threshold"],
                "<": value < t["threshold"]}[t["comparison"]]
            out.append({"op": row["op"], "input": row["input"], "what": t["what"],
                        "figure": value, "cpu_figure": cpu_figure_of(t["figure"], row),
                        "unit": t["unit"], "comparison": t["comparison"],
                        "target": t["threshold"],
                        "mark": "SKIP" if passed is None else ("PASS" if passed else "MISS")})
    first = startup.get("TamoFirewall")
    value = first["min_ms"] if first else None
    out.append({"op": "TamoFirewall()", "input": "first TamoFirewall() in a process",
                "what": "time", "figure": value, "unit": "ms", "comparison": "<", "target": 20.0,
                "mark": "SKIP" if value is None else ("PASS" if value < 20.0 else "MISS")})
    return out


def format_value(value, unit):
    if value is None:
        return "n/a"
    digits = 0 if abs(value) >= 100 else (1 if abs(value) >= 10 else 2)
    return f"{value:.{digits}f}" + (unit if unit == "x" else " " + unit)


def target_title(t):
    return f"{t['input']}: {t['what']}" if t["op"] == "TamoFirewall()" else \
        f"{t['op']}, {t['input']}: {t['what']}"


def table_lines(rows):
    head = (f"{'operation':<27} {'input':<40} {'per call':>10} {'MB/s':>8} "
            f"{'Python':>10} {'speed-up':>9} {'bandwidth':>9} {'busy':>5}  same")
    lines = [head, "-" * len(head)]
    for r in rows:
        if r["kind"] != "timing":
            continue
        base = r["baseline_ns_per_call"] * r["bytes_per_call"] / r["baseline_bytes_per_call"]
        lines.append(
            f"{r['op']:<27} {r['input']:<40} {format_ns(r['native_ns_per_call']):>10} "
            f"{r['native_mb_per_s']:8.1f} {format_ns(base):>10} {r['speedup']:8.1f}x "
            f"{100 * r['bandwidth_fraction']:8.2f}% {r['wall_over_cpu']:5.2f}  "
            f"{'yes' if r['agrees_with_baseline'] else 'NO'}")
        for note in r["notes"]:
            lines.append(f"{'':<27}   note: {note}")
    return lines


def measure_lines(rows):
    lines = []
    for r in rows:
        if r["kind"] == "measure" and "figure" not in r:
            rest = {k: v for k, v in r.items() if k not in ("kind", "op", "input", "targets")}
            lines.append(f"  {r['op']}, {r['input']}: {rest}")
        elif r["kind"] == "measure":
            base = r.get("baseline_figure")
            lines.append(f"  {r['op']}, {r['input']}: {r['what']} {r['figure']:.2f} {r['unit']}"
                         + (f" (Python {base:.1f}, {r['baseline_name']})" if base else "")
                         + (f"; {r['reference']}" if r.get("reference") else ""))
    return lines


def growth_lines(r):
    lines = [f"  {r['input']}: time(8 MB) / time(1 MB), about 8 when linear, limit {r['limit']:g}; "
             f"calls under {r['floor_s'] * 1e3:g} ms at 1 MB are too short to judge; hostile_regex "
             f"{r['program'].get('status', 'not run')}"]
    worst = {}
    for row in r["rows"]:
        key = (row["source"], row["input"])
        if key not in worst or row["ratio"] * row["judged"] > worst[key]["ratio"] * worst[key]["judged"]:
            worst[key] = row
    for (source, name), row in worst.items():
        slow = min((x for x in r["rows"] if (x["source"], x["input"]) == (source, name)),
                   key=lambda x: x["mb_per_s"])
        mark = "PASS" if (not row["judged"] or row["ratio"] <= r["limit"]) and \
            slow["mb_per_s"] >= 50 else "MISS"
        lines.append(f"  [{mark}] {name:<34} worst {row['operation']:<22} {row['ratio']:6.2f}"
                     f"{'' if row['judged'] else ' (short)'}   slowest {slow['operation']:<22} "
                     f"{slow['mb_per_s']:9.1f} MB/s")
    return lines


def target_lines(targets):
    width = max(len(target_title(t)) for t in targets)
    return [f"  [{t['mark']}] {target_title(t):<{width}} {format_value(t['figure'], t['unit']):>14}"
            f"   target {t['comparison']} {format_value(t['target'], t['unit'])}"
            + (f"   (CPU time: {format_value(t['cpu_figure'], t['unit'])})"
               if t.get("cpu_figure") is not None else "")
            for t in targets]


def print_report(result):
    """The terminal report. Targets are judged on wall-clock minima; where a
    figure also exists from the thread's CPU time it is shown beside, since on
    a busy machine it is the closer estimate of the code's own cost."""
    m = result["meta"]
    print()
    print(f"veltar_core {m['version']} benchmark, {m['date']}, {m['machine']['cpu']}, "
          f"{m['machine']['cores']} cores, Python {m['machine']['python']}, seed {m['seed']}")
    print("every figure is the minimum over interleaved rounds; 'Python' is the plain-Python "
          "baseline per call, 'bandwidth' the share of a memchr pass over the same bytes, "
          "'busy' wall-clock over CPU time (1.00 on a quiet machine)")
    load = m["load_average"]
    if max(load["start"][0], load["end"][0]) > m["machine"]["usable_cores"]:
        print(f"warning: the machine was busy (load average {load['start'][0]:.1f} at the start, "
              f"{load['end'][0]:.1f} at the end, on {m['machine']['usable_cores']} cores): "
              "wall-clock figures are inflated; the JSON keeps CPU-time minima too")
    print()
    print("\n".join(table_lines(result["rows"])))
    for f in result["failures"]:
        print(f"FAILED: {f['what']}: {f['error']}")
    print()
    print("\n".join(measure_lines(result["rows"])))
    for cls, s in result["startup"].items():
        print(f"  first {cls}() in a fresh process: {s['min_ms']:.2f} ms "
              f"(median {s['median_ms']:.2f} ms of {s['runs']}; CPU time {s['min_cpu_ms']:.2f} ms)")
    for r in result["rows"]:
        if r["kind"] == "growth":
            print()
            print("growth on hostile shapes:")
            print("\n".join(growth_lines(r)))
    print()
    print("targets:")
    print("\n".join(target_lines(result["targets"])))
    marks = [t["mark"] for t in result["targets"]]
    print(f"{marks.count('PASS')} PASS, {marks.count('MISS')} MISS, "
          f"{marks.count('SKIP')} not measured")


def write_markdown(result, path, image):
    m = result["meta"]
    lines = [
        "# veltar_core benchmark figures", "",
        f"Measured on {m['date']} on {m['machine']['cpu']} ({m['machine']['cores']} cores), "
        f"Python {m['machine']['python']}, veltar_core {m['version']}, seed {m['seed']}. "
        "Generated by `make bench` (bench/run.py); do not edit by hand.", "",
        "Each figure is the minimum over interleaved rounds. *Python* is a plain-Python "
        "baseline doing the same job (bench/baseline.py); *bandwidth* is the share reached "
        "of a memchr pass (`bytes.find` of an absent byte) over the same bytes. MB/s means "
        "10^6 bytes per second; the 1 MB inputs are 2^20 bytes. Load average during the run: "
        f"{m['load_average']['start'][0]:.1f} at the start, {m['load_average']['end'][0]:.1f} "
        f"at the end (above {m['machine']['usable_cores']} the wall-clock figures are inflated; "
        "bench/results.json of the same run keeps the CPU-time figures too). Inputs are "
        "described in bench/inputs.py; their SHA-256 are listed at the end.", "",
        "| operation | input | per call | MB/s | speed-up over Python | of bandwidth |",
        "|---|---|---:|---:|---:|---:|",
    ]
    notes = []
    for r in result["rows"]:
        if r["kind"] != "timing":
            continue
        marks = ""
        for note in r["notes"] + ([] if r["agrees_with_baseline"] else
                                  ["the result differs from the baseline's"]):
            notes.append(note)
            marks += f" [{len(notes)}]"
        lines.append(f"| `{r['op']}` | {r['input']}{marks} | "
                     f"{format_ns(r['native_ns_per_call'])} | "
                     f"{r['native_mb_per_s']:.1f} | {r['speedup']:.1f}x | "
                     f"{100 * r['bandwidth_fraction']:.2f}% |")
    lines += [""] + [f"[{i}] {note}  " for i, note in enumerate(notes, 1)]
    lines += [""] + [line.strip() + "  " for line in measure_lines(result["rows"])]
    for cls, t in result["startup"].items():
        lines.append(f"First `{cls}()` in a fresh process: {t['min_ms']:.2f} ms "
                     f"(median {t['median_ms']:.2f} ms of {t['runs']} processes).  ")
    lines += ["", "| target | figure | from CPU time | goal | |", "|---|---:|---:|---:|---|"]
    for t in result["targets"]:
        lines.append(f"| {target_title(t)} | "
                     f"{format_value(t['figure'], t['unit'])} | "
                     f"{format_value(t.get('cpu_figure'), t['unit']) if t.get('cpu_figure') is not None else ''} | "
                     f"{t['comparison']} {format_value(t['target'], t['unit'])} | {t['mark']} |")
    for r in result["rows"]:
        if r["kind"] == "growth" and r["rows"]:
            lines += ["", f"Growth on hostile shapes: time(8 MB) / time(1 MB) of every text "
                      f"operation (Python calls on the digit shapes, pattern operations of "
                      f"bench/hostile_regex, {r['program'].get('status', 'not run')}), about 8 "
                      f"when linear, limit {r['limit']:g}; a 1 MB call under "
                      f"{r['floor_s'] * 1e3:g} ms is too short to judge. Per input, the "
                      "fastest-growing and the slowest operation:", "",
                      "```"] + growth_lines(r) + ["```"]
    lines += ["", "Rows come from bench/rows.py and from the row modules of "
              "`harness.ROW_MODULES` that exist (this run: "
              + ", ".join(f"`{name}`" for name in result["meta"]["row_functions"])
              + "); each exposes a function `(suite, data)` returning rows to time or finished "
              "results, as bench/harness.py describes."]
    lines += ["", "Inputs (SHA-256 of the UTF-8 bytes, texts of a list joined by NUL):", ""]
    lines += [f"- {label}: {d['bytes']} bytes in {d['texts']} text(s), `{d['sha256']}`"
              for label, d in result["meta"]["inputs"].items()]
    lines += ["", f"![speed-up and bandwidth share per operation]({os.path.basename(image)})", ""]
    with open(path, "w", encoding="utf-8") as f:
        f.write("\n".join(lines))


def write_plot(result, path):
    """Two panels of horizontal bars, one per timing row, on log scales: the
    speed-up over the Python baseline, drawn from 1x (bars to the left are
    slower than Python) with the speed-up targets as black ticks, and the
    share of the memchr reference reached."""
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
        from matplotlib.ticker import FuncFormatter
    except ImportError:
        print("matplotlib is missing (Debian package python3-matplotlib): no plot written")
        return False
    rows = [r for r in result["rows"] if r["kind"] == "timing"][::-1]   # barh draws bottom-up
    if not rows:
        return False
    labels = [f"{r['op'].removeprefix('Tamo')}  ·  {r['input']}" for r in rows]
    palette = {"TamoFirewall": "#c0392b", "TamoPiiScanner": "#2471a3",
               "TamoHashChain": "#7d3c98", "TamoLoopBreaker": "#1e8449"}
    colours = [palette.get(r["op"].split(".")[0], "#555555") for r in rows]
    speedups = [r["speedup"] for r in rows]
    shares = [100 * r["bandwidth_fraction"] for r in rows]
    fig, (left, right) = plt.subplots(1, 2, figsize=(15, 0.45 * len(rows) + 2.0), sharey=True)
    y = list(range(len(rows)))

    left.barh(y, [s - 1 for s in speedups], left=1, color=colours)
    left.set_xscale("log")
    left.set_xlim(min(0.5, min(speedups) / 5), max(speedups) * 5)
    left.axvline(1, color="black", linewidth=0.8)
    left.xaxis.set_major_formatter(FuncFormatter(lambda v, _: f"{v:g}x"))
    left.set_xlabel("speed-up over the plain-Python baseline (log scale; left of 1x is slower)")
    for i, (r, s) in enumerate(zip(rows, speedups)):
        text = f"{s:.0f}x" if s >= 10 else (f"{s:.1f}x" if s >= 1 else f"{s:.2f}x")
        if s >= 1:
            left.text(s * 1.1, i, text, va="center", fontsize=8)
        else:
            left.text(s / 1.1, i, text, va="center", ha="right", fontsize=8)
        for t in r.get("targets", []):
            if t["figure"] == "speedup":
                goal = t["threshold"]
                left.plot([goal, goal], [i - 0.42, i + 0.42], color="black", linewidth=2.5)
                left.text(goal * 1.1, i + 0.28, f"target {goal:g}x", fontsize=7)

    right.barh(y, shares, color=colours)
    right.set_xscale("log")
    right.set_xlim(min(shares) / 3, 400)
    right.axvline(100, color="black", linewidth=0.8)
    right.xaxis.set_major_formatter(FuncFormatter(lambda v, _: f"{v:g}%"))
    right.set_xlabel("share of a memchr pass over the same bytes (log scale)")
    for i, share in enumerate(shares):
        right.text(share * 1.1, i, f"{share:.2g}%", va="center", fontsize=8)

    left.set_yticks(y)
    left.set_yticklabels(labels, fontsize=9)
    for ax in (left, right):
        ax.grid(axis="x", which="major", linestyle=":", linewidth=0.6)
        ax.set_ylim(-0.6, len(rows) - 0.4)
    m = result["meta"]
    fig.suptitle(f"veltar_core {m['version']}, measured {m['date'][:10]} on {m['machine']['cpu']} "
                 f"({m['machine']['cores']} cores)", fontsize=11)
    fig.tight_layout()
    fig.savefig(path, dpi=120)
    plt.close(fig)
    return True
