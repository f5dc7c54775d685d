"""The veltar_core benchmark suite, run by `make bench`.

For every public operation it times the native engine side by side with a
plain-Python baseline doing the same job (baseline.py) and a bandwidth
reference over the same bytes, on realistic inputs made from a seed
(inputs.py), and reports each row's throughput, time per call, speed-up and
share of bandwidth with its targets marked PASS or MISS. It also measures the
loop breaker's memory per byte held, the growth of every text operation on
hostile shapes from 1 MB to 8 MB (with the C++ program bench/hostile_regex
when the build has it, meson -Dbenchmarks=true), and the first
`TamoFirewall()` of a fresh process. Figures go to the terminal, to a JSON
file (bench/results.json unless --json says otherwise) with the SHA-256 of
every input, and to docs/bench.md and docs/bench.png.

The files: harness.py (timing, row modules), rows.py (the engines' rows and
targets), report.py (targets, report, markdown, plot), inputs.py, baseline.py.
Rows of other packages come from the modules listed in harness.ROW_MODULES.
"""
import argparse
import datetime
import json
import os
import platform
import sys
import time

import harness
import inputs
import report
import rows

try:
    import veltar_core
except ImportError as error:
    sys.exit(f"bench/run.py: cannot import veltar_core ({error}); "
             "build it first and run with PYTHONPATH set to the build directory")

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)


def machine():
    cpu = platform.processor() or platform.machine()
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    cpu = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    return {"cpu": cpu, "cores": os.cpu_count(),
            "usable_cores": len(os.sched_getaffinity(0)),
            "python": platform.python_version(), "platform": platform.platform()}


def hostile_path(args):
    if args.hostile:
        return args.hostile
    return os.path.join(os.path.dirname(os.path.abspath(veltar_core.__file__)),
                        "bench", "hostile_regex")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--json", default=os.path.join(HERE, "results.json"),
                        help="where to write every figure (default bench/results.json)")
    parser.add_argument("--docs", default=os.path.join(ROOT, "docs"),
                        help="directory for bench.md and bench.png (default docs/)")
    parser.add_argument("--no-docs", action="store_true", help="do not write docs/")
    parser.add_argument("--seed", type=int, default=1, help="seed of the generated inputs")
    parser.add_argument("--rows", nargs="*", metavar="MODULE:FUNCTION",
                        help=f"row functions to run (default: {' '.join(harness.ROW_MODULES)}, "
                        "those present)")
    parser.add_argument("--hostile", help="path of the hostile_regex program "
                        "(default: bench/hostile_regex in the build directory of veltar_core)")
    parser.add_argument("--no-hostile", action="store_true",
                        help="skip the growth measurements on hostile shapes")
    parser.add_argument("--hostile-budget", type=float, default=300.0,
                        help="seconds hostile_regex may run; it is stopped then and its "
                        "finished lines kept")
    parser.add_argument("--quick", action="store_true",
                        help="a quarter of the timing budget, for smoke runs; writes no docs")
    args = parser.parse_args()

    started = time.perf_counter()
    load_at_start = os.getloadavg()
    print(f"generating inputs (seed {args.seed}) ...", flush=True)
    data = rows.build_inputs(args.seed)
    suite = harness.Suite(seed=args.seed, quick=args.quick)
    suite.inputs["license texts"] = {"texts": len(inputs.LICENSE_FILES),
                                     "bytes": sum(len(t.encode()) for t in inputs.license_texts().values()),
                                     "sha256": inputs.sha256([inputs.license_texts()[n]
                                                              for n in inputs.LICENSE_FILES]),
                                     "files": inputs.license_digests()}
    print("timing native, Python baseline and bandwidth reference, interleaved:", flush=True)
    failures = []
    functions = harness.load_row_functions(args.rows)
    print(f"row functions: {', '.join(name for name, _ in functions)}", flush=True)
    results = harness.run_rows(suite, data, failures, functions)
    if not args.no_hostile:
        print("growth on hostile shapes, 1 MB and 8 MB ...", flush=True)
        try:
            shapes = rows.shape_growth(suite, args.seed)
            program = rows.hostile_program(hostile_path(args), args.hostile_budget * suite.scale)
            results.append(rows.growth_result(shapes, program))
        except KeyboardInterrupt:
            raise
        except BaseException as error:
            failures.append(harness.failure("growth on hostile shapes", error))
    startup = {}
    for cls in ("TamoFirewall", "TamoPiiScanner"):
        try:
            startup[cls] = harness.first_construction(cls, 2 if args.quick else 5)
        except Exception as error:
            failures.append(harness.failure(f"first {cls}()", error))
    result = {
        "meta": {
            "date": datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC"),
            "version": veltar_core.version(), "machine": machine(), "seed": args.seed,
            "quick": args.quick, "module": os.path.abspath(veltar_core.__file__),
            "row_functions": [name for name, _ in functions],
            "inputs": suite.inputs,
            "load_average": {"start": load_at_start, "end": os.getloadavg()},
            "units": {"mb_per_s": "10^6 bytes per second", "ns_per_call": "nanoseconds",
                      "1 MB input": "2^20 bytes"},
        },
        "rows": results, "failures": failures, "startup": startup,
    }
    result["targets"] = report.evaluate_targets(results, startup)
    result["meta"]["seconds"] = time.perf_counter() - started
    report.print_report(result)
    os.makedirs(os.path.dirname(os.path.abspath(args.json)), exist_ok=True)
    with open(args.json, "w", encoding="utf-8") as f:
        json.dump(result, f, indent=1, ensure_ascii=False)
    written = [args.json]
    if not args.no_docs and not args.quick:
        os.makedirs(args.docs, exist_ok=True)
        image = os.path.join(args.docs, "bench.png")
        if report.write_plot(result, image):
            written.append(image)
        report.write_markdown(result, os.path.join(args.docs, "bench.md"), image)
        written.append(os.path.join(args.docs, "bench.md"))
    print(f"wrote {', '.join(os.path.relpath(p) for p in written)} "
          f"in {time.perf_counter() - started:.0f} s")


if __name__ == "__main__":
    main()
