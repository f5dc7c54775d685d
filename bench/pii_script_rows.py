"""The PII scanner in every script, on logs beside a Vectorscan database, on
CSV of numbers and on hostile shapes: rows with PASS or MISS targets.

rows(suite, data) is the row function of harness.ROW_MODULES. Every timed
call gets a fresh str object, made before the clock starts (CPython keeps a
str's UTF-8 form on the object, so a str passed twice is encoded once); the
contenders of a group run in interleaved rounds in rotating order, and each
figure is the fastest round by the thread's CPU time. Rows:
- scan and redact of English prose (the license texts of rows.py) and of
  1 MB of real text without PII in each script of bench/scripts.py: each
  script at least a quarter of English's speed, same operation, same run;
- the same texts with one PII item per kilobyte, every category in turn,
  digits in several scripts: at least 400 MB/s;
- scan and redact of the server logs of rows.py, beside the six catalogue
  patterns as one Vectorscan database (bench/pii_vectorscan, HS_FLAG_UTF8,
  block mode, no start of match) on the same bytes: at least 2x;
- redact of the CSV of numbers: at least 400 MB/s;
- scan and redact of every hostile shape of bench/pii_shapes.py and of
  "12-" repeated, at 1 MB and 8 MB: at least 100 MB/s at 8 MB, and
  time(8 MB) / time(1 MB) at most 12.
Each timed input is recorded with its SHA-256 (suite.record_input).
"""
import json
import os
import subprocess
import tempfile
import time

import baseline
import inputs
import pii_shapes
import rows as engine_rows
import scripts
from harness import Target

try:
    import veltar_core
except ImportError:   # run.py reports it
    veltar_core = None

MB, KB = inputs.MB, inputs.KB
ENGLISH = engine_rows.ENGLISH
QUARTER = 0.25
WITH_PII_MB_PER_S = 400.0
OVER_VECTORSCAN = 2.0
CSV_MB_PER_S = 400.0
HOSTILE_MB_PER_S = 100.0
GROWTH_LIMIT = 12.0


def fresh(text):
    """A new str object equal to `text`, without a UTF-8 form attached."""
    return text.encode("utf-8").decode("utf-8")


def race(contenders, rounds, budget):
    """{name: (fastest thread CPU ns, fastest wall ns)} of each contender
    (fn, text), timed in interleaved rounds of one call on a fresh str each;
    at least 3 rounds, at most `rounds`, stopping once `budget` seconds of
    timed calls are spent."""
    names = list(contenders)
    best = {name: [float("inf"), float("inf")] for name in names}
    spent = 0.0
    for r in range(rounds):
        for name in names[r % len(names):] + names[:r % len(names)]:
            fn, text = contenders[name]
            copy = fresh(text)
            cpu = time.thread_time_ns()
            wall = time.perf_counter_ns()
            fn(copy)
            wall = time.perf_counter_ns() - wall
            cpu = time.thread_time_ns() - cpu
            best[name][0] = min(best[name][0], cpu)
            best[name][1] = min(best[name][1], wall)
            spent += cpu / 1e9
        if r >= 2 and spent > budget:
            break
    return best


def mb_per_s(nbytes, ns):
    return nbytes / ns * 1e3


def measure(op, label, figure, what, targets=(), **extra):
    return {"kind": "measure", "op": op, "input": label, "figure": figure, "unit": "MB/s",
            "what": what, "targets": list(targets), **extra}


def without_pii(text, scanner):
    """The paragraphs of `text` in which the scanner finds nothing, repeated
    to the size of `text`."""
    size = len(text.encode("utf-8"))
    kept = [p for p in text.split("\n\n") if p and scanner.scan(p).count == 0]
    body = "\n\n".join(kept) + "\n\n"
    return inputs._fit(body * (size // max(len(body.encode("utf-8")), 1) + 1), size)


# One item of each category in turn, digits in several scripts.
def _digits(number, zero):
    return "".join(chr(ord(zero) + int(d)) if d.isdigit() else d for d in number)


PII_ITEMS = [
    "jane.doe@example.com", "4111 1111 1111 1111", "123-45-6789", "+1 (555) 123-4567",
    "GB82WEST12345698765432", "192.168.1.1",
    "maria.garcia@mail.example.org", _digits("4111-1111-1111-1111", "\uff10"),
    _digits("123-45-6789", "\u0660"), _digits("(030) 1234 5678", "\u0966"),
    "NL91ABNA0417164300", "10.0.0.254",
    "ops+alerts@corp.example.net", _digits("5500 0000 0000 0004", "\u06f0"),
    _digits("078-05-1120", "\u0e50"), "555-123-4567", "FR1420041010050500013M02606", "8.8.4.4",
]


def with_pii(text, every=KB):
    """`text` with one PII item (PII_ITEMS in turn, between spaces) after
    every `every` bytes, cut back to its size."""
    size = len(text.encode("utf-8"))
    raw = text.encode("utf-8")
    parts, at, k = [], 0, 0
    while at < len(raw):
        piece = raw[at:at + every].decode("utf-8", errors="ignore")
        at += len(piece.encode("utf-8"))
        if not piece:   # a character cut at the end of the window
            piece = raw[at:at + 4].decode("utf-8", errors="ignore")[:1]
            at += len(piece.encode("utf-8"))
        parts.append(piece)
        parts.append(f" {PII_ITEMS[k % len(PII_ITEMS)]} ")
        k += 1
    return inputs._fit("".join(parts), size)


def _agreement(native_fn, base_fn, text):
    r = native_fn(text)
    ours = (r.redacted_text, r.count, r.categories, r.details)
    theirs = base_fn(text)
    return ours == theirs, r.count


def script_rows(suite, data, scanner, reference):
    """English and every script, without PII and with one item per KB."""
    out = []
    english = data.get(ENGLISH) or inputs.english(MB, suite.seed)
    texts = {}
    for script in scripts.SCRIPTS:
        plain = without_pii(scripts.text(script, MB, suite.seed), scanner)
        texts[script] = plain
        texts[script + " with PII"] = with_pii(plain)
    for label, text in texts.items():
        scripts.record(suite, f"{label} 1 MB (bench/scripts.py)", text)
    contenders = {("scan", "English prose"): (scanner.scan, english),
                  ("redact", "English prose"): (scanner.redact, english)}
    for label, text in texts.items():
        contenders[("scan", label)] = (scanner.scan, text)
        contenders[("redact", label)] = (scanner.redact, text)
    best = race(contenders, rounds=9 if suite.quick else 15, budget=6.0 * suite.scale)
    english_mb = {op: mb_per_s(len(english.encode()), best[(op, "English prose")][0])
                  for op in ("scan", "redact")}
    for op in ("scan", "redact"):
        out.append(measure(f"TamoPiiScanner.{op}", "English prose 1 MB, fresh str",
                           english_mb[op], "throughput (CPU time)"))
    for (op, label), (cpu, wall) in best.items():
        if label == "English prose":
            continue
        text = texts[label]
        nbytes = len(text.encode())
        figure = mb_per_s(nbytes, cpu)
        fn = scanner.scan if op == "scan" else scanner.redact
        base = reference.scan if op == "scan" else reference.redact
        agrees, count = _agreement(fn, base, text)
        extra = {"wall_mb_per_s": mb_per_s(nbytes, wall), "count": count,
                 "agrees_with_baseline": agrees}
        if label.endswith("with PII"):
            targets = [Target("figure", ">=", WITH_PII_MB_PER_S, "MB/s", "throughput")]
        else:
            extra["over_english"] = figure / english_mb[op]
            targets = [Target("over_english", ">=", QUARTER, "x",
                              "throughput / English prose, same operation")]
        out.append(measure(f"TamoPiiScanner.{op}", f"{label} 1 MB, fresh str", figure,
                           "throughput (CPU time)" + ("" if agrees else ", DIFFERS FROM BASELINE"),
                           targets=[t.__dict__ for t in targets], **extra))
        print(f"  {'TamoPiiScanner.' + op:<27} {label + ' 1 MB':<34} {figure:8.1f} MB/s"
              f"  count {count}{'' if agrees else '  DIFFERS FROM BASELINE'}", flush=True)
    return out


def vectorscan_program():
    """The path of bench/pii_vectorscan in the build directory of
    veltar_core, or None when it is not built (meson -Dbenchmarks=true)."""
    root = os.path.dirname(os.path.abspath(veltar_core.__file__))
    path = os.path.join(root, "bench", "pii_vectorscan")
    return path if os.access(path, os.X_OK) else None


def vectorscan_ns(program, raw, rounds):
    with tempfile.NamedTemporaryFile(suffix=".txt") as f:
        f.write(raw)
        f.flush()
        done = subprocess.run([program, f.name, str(rounds)], capture_output=True, text=True,
                              check=True, timeout=600)
    return json.loads(done.stdout)


def log_rows(suite, data, scanner):
    """Scan and redact of the server logs beside the Vectorscan database,
    the two interleaved round by round; and redact of the CSV of numbers."""
    out = []
    logs = data.get(engine_rows.LOGS) or "".join(inputs.logs(MB, suite.seed).values())
    raw = logs.encode()
    program = vectorscan_program()
    best = {"scan": float("inf"), "redact": float("inf")}
    reference, matches = float("inf"), None
    for _ in range(3 if suite.quick else 5):
        got = race({"scan": (scanner.scan, logs), "redact": (scanner.redact, logs)}, 3, 0)
        for op in best:
            best[op] = min(best[op], got[op][0])
        if program:
            result = vectorscan_ns(program, raw, 3)
            reference = min([reference] + result["ns"])
            matches = result["matches"]
    vectorscan_mb = mb_per_s(len(raw), reference) if program else None
    if program:
        out.append(measure("Vectorscan, six patterns", f"{engine_rows.LOGS}",
                           vectorscan_mb, "throughput (CPU time, bytes already encoded)",
                           reference=f"bench/pii_vectorscan, HS_FLAG_UTF8, block mode, "
                                     f"{matches} match ends reported"))
    for op, ns in best.items():
        figure = mb_per_s(len(raw), ns)
        extra = {"over_vectorscan": figure / vectorscan_mb if vectorscan_mb else None}
        out.append(measure(f"TamoPiiScanner.{op}", f"{engine_rows.LOGS}, fresh str", figure,
                           "throughput (CPU time)", targets=[Target(
                               "over_vectorscan", ">=", OVER_VECTORSCAN, "x",
                               "throughput / Vectorscan database").__dict__], **extra))
        print(f"  {'TamoPiiScanner.' + op:<27} {'server logs 5 MB':<34} {figure:8.1f} MB/s"
              f"  Vectorscan {vectorscan_mb or 0:.1f} MB/s", flush=True)
    csv = data.get(engine_rows.CSV) or inputs.numbers_csv(MB, suite.seed)
    got = race({"redact": (scanner.redact, csv)}, 9 if suite.quick else 15, 2.0 * suite.scale)
    figure = mb_per_s(len(csv.encode()), got["redact"][0])
    out.append(measure("TamoPiiScanner.redact", f"{engine_rows.CSV}, fresh str", figure,
                       "throughput (CPU time)", targets=[Target(
                           "figure", ">=", CSV_MB_PER_S, "MB/s", "throughput").__dict__]))
    print(f"  {'TamoPiiScanner.redact':<27} {engine_rows.CSV:<34} {figure:8.1f} MB/s", flush=True)
    return out


HOSTILE = {name: pii_shapes.SHAPES[name] for name in pii_shapes.HOSTILE}
HOSTILE["12-"] = pii_shapes.repeat("12-")


def hostile_rows(suite, scanner):
    """Every hostile shape at 1 MB and 8 MB, scan and redact: the slowest
    throughput at 8 MB and the worst growth, one measurement."""
    results = []
    for shape, make in HOSTILE.items():
        small, large = make(MB), make(8 * MB)
        scripts.record(suite, f"hostile {shape} 1 MB and 8 MB", [small, large])
        for op, fn in (("scan", scanner.scan), ("redact", scanner.redact)):
            got = race({"small": (fn, small), "large": (fn, large)}, 5, 1.5 * suite.scale)
            t_small, t_large = got["small"][0], got["large"][0]
            results.append({"input": shape, "operation": f"TamoPiiScanner.{op}",
                            "mb_per_s": mb_per_s(len(large.encode()), t_large),
                            "ratio": t_large / t_small * len(small.encode()) * 8
                            / len(large.encode())})
    slowest = min(results, key=lambda r: r["mb_per_s"])
    worst = max(results, key=lambda r: r["ratio"])
    for r in results:
        print(f"  {r['operation']:<27} hostile {r['input']:<26} {r['mb_per_s']:8.1f} MB/s at 8 MB"
              f"  8 MB / 1 MB {r['ratio']:5.2f}", flush=True)
    return [
        measure("TamoPiiScanner.scan and redact", "hostile shapes, 8 MB, fresh str",
                slowest["mb_per_s"], f"slowest throughput ({slowest['operation']} on "
                f"{slowest['input']})", targets=[Target(
                    "figure", ">=", HOSTILE_MB_PER_S, "MB/s", "slowest throughput").__dict__],
                shapes=results),
        {"kind": "measure", "op": "TamoPiiScanner.scan and redact",
         "input": "hostile shapes, 1 MB and 8 MB, fresh str", "figure": worst["ratio"],
         "unit": "x", "what": f"time(8 MB) / time(1 MB), per 8 MB ({worst['operation']} on "
                              f"{worst['input']})",
         "targets": [Target("figure", "<=", GROWTH_LIMIT, "x", "worst growth").__dict__]},
    ]


def rows(suite, data):
    """The row function of harness.ROW_MODULES."""
    if veltar_core is None:
        return []
    scanner = veltar_core.TamoPiiScanner()
    reference = baseline.PyPiiScanner()
    out = [{"kind": "measure", "op": "bench/scripts.py", "input": "real text in every script",
            "notes": scripts.notes() or ["every script yields at least "
                                         f"{scripts.MIN_BYTES // KB} KB"]}]
    for group in (lambda: script_rows(suite, data, scanner, reference),
                  lambda: log_rows(suite, data, scanner),
                  lambda: hostile_rows(suite, scanner)):
        try:
            out += group()
        except (subprocess.SubprocessError, OSError, RuntimeError) as error:
            out.append({"kind": "measure", "op": "TamoPiiScanner", "input": "pii_script_rows",
                        "error": f"{type(error).__name__}: {error}"})
    return out


if __name__ == "__main__":
    import argparse

    import harness
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--quick", action="store_true")
    args = parser.parse_args()
    the_suite = harness.Suite(quick=args.quick)
    found = rows(the_suite, engine_rows.build_inputs(the_suite.seed))
    for row in found:
        for t in row.get("targets", []):
            value = row.get(t["figure"])
            ok = value is not None and (value >= t["threshold"] if t["comparison"] == ">="
                                        else value <= t["threshold"])
            print(f"[{'PASS' if ok else 'MISS'}] {row['op']}, {row['input']}: {t['what']} "
                  f"{value if value is None else round(value, 2)} {t['unit']} "
                  f"(goal {t['comparison']} {t['threshold']})")
