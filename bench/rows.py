"""The rows of veltar_core's own engines, with their targets.

engine_rows(suite, data) is the row function of harness.ROW_MODULES for the
four engines; build_inputs(seed) makes the shared inputs it reads. Besides
timing rows it returns three measurements that are not a single call:
- the loop breaker's resident memory per byte of content held in its
  window, measured in a fresh interpreter;
- the growth of every text operation on the digit shapes from 1 MB to 8 MB
  (time(8 MB) / time(1 MB), about 8 when linear) and its slowest throughput;
- the same for every pattern operation of the C++ program
  bench/hostile_regex (built with meson -Dbenchmarks=true), which writes one
  JSON object per line.
"""
import json
import os
import shutil
import subprocess
import time

import baseline
import harness
import inputs
from harness import Row, Target

try:
    import veltar_core
except ImportError:   # run.py reports it
    veltar_core = None

PROMPTS, ENGLISH = "system prompt files, 4 MB in all", "English prose 1 MB"
LOGS = "server logs and identities 5 MB"
CSV, DIGITS = "CSV numbers 1 MB", "ASCII digit run 1 MB"
BOLD, FULLWIDTH = "bold digits 1 MB", "fullwidth digit groups 1 MB"
MSG100, MSG1K = "prompt message 100 B", "prompt message 1 KB"
EVENT, CHAIN = "audit event", "chain of 100k pairs"
DISTINCT = "1 KB of distinct terms, window of 10"
SESSIONS = "1 KB requests of 8 sessions, window of 10"
MEMORY = "window of 10 contents of 400,000 distinct terms"
GROWTH = "hostile shapes, 1 MB and 8 MB"
FIRST_FIREWALL = "first TamoFirewall() in a process"

# The digit shapes whose growth from 1 MB to 8 MB is measured.
SHAPES = {DIGITS: inputs.ascii_digits, BOLD: inputs.bold_digits, FULLWIDTH: inputs.fullwidth_groups}
GROWTH_LIMIT = 12.0          # time(8 MB) / time(1 MB)
GROWTH_MIN_MB_PER_S = 50.0
GROWTH_FLOOR_S = 0.002       # a 1 MB call faster than this is too short to judge growth

MB_PER_S = "throughput"
SPEEDUP = "speed-up over Python"


def mb_s(threshold):
    return Target("native_mb_per_s", ">=", threshold, "MB/s", MB_PER_S)


def build_inputs(seed):
    prompts = inputs.prompts(4 * inputs.MB, seed)
    logs = inputs.logs(inputs.MB, seed)
    joined = "\n".join(prompts)
    return {
        PROMPTS: prompts,
        **{f"{name} 1 MB": text for name, text in logs.items()},
        ENGLISH: inputs.english(inputs.MB, seed),
        LOGS: "".join(logs.values()),
        CSV: inputs.numbers_csv(inputs.MB, seed),
        DIGITS: inputs.ascii_digits(inputs.MB, seed),
        BOLD: inputs.bold_digits(inputs.MB, seed),
        FULLWIDTH: inputs.fullwidth_groups(inputs.MB, seed),
        MSG100: inputs.cut_messages(joined, 100, 1000, seed),
        MSG1K: inputs.cut_messages(joined, 1024, 300, seed),
        EVENT: inputs.audit_events(2000, seed),
        CHAIN: inputs.hash_chain_pairs(100_000, seed),
        DISTINCT: inputs.distinct_term_requests(400, 1024, seed),
        SESSIONS: inputs.agent_sessions(8, 30, 1024, seed),
    }


def _firewall_tuple(r):
    return (r.is_injection, r.risk_level, r.matched_patterns, r.heuristic_score,
            r.heuristic_signals)


def _pii_tuple(r):
    return r.redacted_text, r.count, r.categories, r.details


def _same(native, base):
    return (native == base), ("" if native == base else f"native {native!r} vs baseline {base!r}")


def firewall_rows(suite, data):
    native, base = veltar_core.TamoFirewall(), baseline.PyFirewall()

    def compare(n, b):
        return _same(_firewall_tuple(n), b)

    files = data[PROMPTS]
    row = suite.per_call_row(
        "TamoFirewall.check", PROMPTS, native.check, base.check, files, [f.encode() for f in files],
        lambda: _same([_firewall_tuple(native.check(f)) for f in files[:100]],
                      [base.check(f) for f in files[:100]]),
        targets=[mb_s(500)])
    row.per_byte = True
    yield row
    yield suite.throughput_row("TamoFirewall.check", ENGLISH, native.check, base.check,
                               data[ENGLISH], compare,
                               targets=[mb_s(1000), Target("speedup", ">=", 100, "x", SPEEDUP)])
    for label, targets in ((MSG100, [Target("native_us_per_call", "<=", 2.0, "µs",
                                            "time per call")]), (MSG1K, [])):
        messages = data[label]
        yield suite.per_call_row(
            "TamoFirewall.check", label, native.check, base.check, messages,
            [m.encode() for m in messages],
            lambda messages=messages: _same([_firewall_tuple(native.check(m)) for m in messages[:200]],
                                            [base.check(m) for m in messages[:200]]),
            targets=targets)


def pii_rows(suite, data):
    native, base = veltar_core.TamoPiiScanner(), baseline.PyPiiScanner()

    def compare(n, b):
        return _same(_pii_tuple(n), b)

    goals = {LOGS: 400, CSV: 200, DIGITS: 150, BOLD: 50, FULLWIDTH: 50}
    for label, goal in goals.items():
        yield suite.throughput_row("TamoPiiScanner.scan", label, native.scan, base.scan,
                                   data[label], compare, targets=[mb_s(goal)])
        # Scan of the same text in the same rounds, for the redact/scan ratio.
        scan = suite.single(native.scan, data[label], nbytes=len(data[label].encode()))
        yield suite.throughput_row(
            "TamoPiiScanner.redact", label, native.redact, base.redact, data[label], compare,
            extras={"scan": scan},
            targets=[mb_s(goal), Target("redact_over_scan", "<=", 2.0, "x", "time / scan time")])
    for name in inputs.LOG_FORMATS:
        yield suite.throughput_row("TamoPiiScanner.scan", f"{name} 1 MB", native.scan, base.scan,
                                   data[f"{name} 1 MB"], compare)
    yield suite.throughput_row("TamoPiiScanner.scan", ENGLISH, native.scan, base.scan,
                               data[ENGLISH], compare,
                               targets=[mb_s(300), Target("speedup", ">=", 100, "x", SPEEDUP)])
    messages = data[MSG100]
    for op, n_fn, b_fn in (("scan", native.scan, base.scan),
                           ("redact", native.redact, base.redact)):
        yield suite.per_call_row(
            f"TamoPiiScanner.{op}", MSG100, n_fn, b_fn, messages, [m.encode() for m in messages],
            lambda n_fn=n_fn, b_fn=b_fn: _same([_pii_tuple(n_fn(m)) for m in messages],
                                               [b_fn(m) for m in messages]))


def forensic_rows(suite, data):
    chain, base = veltar_core.TamoHashChain(), baseline.PyHashChain()
    events = data[EVENT]

    def compare_records():
        fresh, reference = veltar_core.TamoHashChain(), baseline.PyHashChain()
        previous = "genesis"
        for i, (event_id, payload) in enumerate(events[:100], 1):
            r, b = fresh.record(event_id, payload), reference.record(event_id, payload)
            expected = baseline.PyHashChain.sha256(
                f"{i}:{previous}:{event_id}:{payload}:{r['timestamp_ms']}")
            if list(r) != list(b) or r["sequence"] != i or r["previous_hash"] != previous \
                    or r["hash"] != expected or r["event_id"] != event_id:
                return False, f"record {i}: {r!r}"
            previous = r["hash"]
        return True, ""

    yield suite.per_call_row("TamoHashChain.record", EVENT, chain.record, base.record, events,
                             [(e + d).encode() for e, d in events], compare_records,
                             targets=[Target("native_us_per_call", "<=", 3.0, "µs", "time per call"),
                                      Target("speedup", ">=", 2, "x", SPEEDUP)])

    text = data[ENGLISH]
    raw = text.encode()
    hashlib_bytes = suite.single(lambda: baseline.hashlib.sha256(raw).hexdigest(), nbytes=len(raw))
    yield suite.throughput_row(
        "TamoHashChain.sha256", ENGLISH, veltar_core.TamoHashChain.sha256,
        baseline.PyHashChain.sha256, text, _same, extras={"hashlib_bytes": hashlib_bytes},
        targets=[Target("over_hashlib", "<=", 1.10, "x", "time / hashlib.sha256 on the same bytes")])
    messages = data[MSG100]
    yield suite.per_call_row("TamoHashChain.sha256", MSG100, veltar_core.TamoHashChain.sha256,
                             baseline.PyHashChain.sha256, messages, [m.encode() for m in messages],
                             lambda: _same([chain.sha256(m) for m in messages],
                                           [base.sha256(m) for m in messages]))

    pairs = data[CHAIN]
    broken = list(pairs)
    broken[len(broken) * 3 // 4] = ("forged", broken[len(broken) * 3 // 4][1])
    whole = "".join(h + p for h, p in pairs).encode()
    yield Row("TamoHashChain.verify_chain", CHAIN, {
        "native": suite.single(chain.verify_chain, pairs, nbytes=len(whole)),
        "baseline": suite.single(base.verify_chain, pairs, nbytes=len(whole), budget=1.0,
                                 min_rounds=3),
        "bandwidth": suite.single(whole.find, b"\0", nbytes=len(whole), budget=0.15),
    }, compare=lambda warm: _same([warm["native"], chain.verify_chain(broken)],
                                  [warm["baseline"], base.verify_chain(broken)]),
        targets=[Target("speedup", ">=", 2, "x", "speed-up over a plain Python loop")],
        baseline_name="a plain Python loop over the pairs")


def _loop_row(suite, label, sessions, targets):
    window = 10
    prefill = [(f"session-{s}", reqs[i]) for i in range(window) for s, reqs in enumerate(sessions)]
    timed = [(f"session-{s}", reqs[i]) for i in range(window, len(sessions[0]))
             for s, reqs in enumerate(sessions)]
    native = veltar_core.TamoLoopBreaker(window_size=window)
    base = baseline.PyLoopBreaker(window_size=window)
    for sid, content in prefill:
        native.check(sid, content)
        base.check(sid, content)

    def compare():
        fresh, reference = veltar_core.TamoLoopBreaker(), baseline.PyLoopBreaker()
        loops = 0
        for sid, content in prefill + timed:
            n, b = fresh.check(sid, content), reference.check(sid, content)
            loops += n["is_loop"]
            if abs(n["similarity"] - b["similarity"]) > 1e-12 or \
                    {**n, "similarity": 0} != {**b, "similarity": 0}:
                return False, f"{sid}: native {n!r} vs baseline {b!r}"
        return True, f"{loops} of {len(prefill) + len(timed)} requests reported as loops"

    return suite.per_call_row("TamoLoopBreaker.check", label, native.check, base.check, timed,
                              [c.encode() for _, c in timed], compare, targets=targets)


def loop_rows(suite, data):
    # One session of 400 requests: each is compared with the 10 before it.
    yield _loop_row(suite, DISTINCT, [data[DISTINCT]],
                    [Target("native_us_per_call", "<=", 15.0, "µs", "time per call")])
    yield _loop_row(suite, SESSIONS, data[SESSIONS],
                    [Target("native_us_per_call", "<=", 20.0, "µs", "time per call"),
                     Target("speedup", ">=", 20, "x", SPEEDUP)])
    yield loop_memory(suite)


# Run in a fresh interpreter, so that nothing else the suite allocated moves
# the resident size. The contents exist before the first reading and stay
# alive, so the growth is what the breaker holds (and keeps of its working
# memory). The plain-Python baseline is measured on the first content only.
_MEMORY_CODE = """
import json, os, random, sys, time, hashlib
import veltar_core, baseline
seed, contents_count, terms, python_too = {seed}, {contents}, {terms}, {python_too}

def rss():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")

rng = random.Random(f"memory:{{seed}}")
table = bytes.maketrans(bytes(range(256)), bytes(ord("a") + b % 26 for b in range(256)))
need = contents_count * terms
words = {{}}
while len(words) < need:
    lengths = [5 + b % 8 for b in rng.randbytes(need)]
    letters = rng.randbytes(sum(lengths)).translate(table).decode()
    at = 0
    for n in lengths:
        words.setdefault(letters[at:at + n])
        at += n
words = list(words)[:need]
contents = [" ".join(words[k * terms:(k + 1) * terms]) for k in range(contents_count)]
del words
nbytes = sum(len(c.encode()) for c in contents)
digest = hashlib.sha256("\\0".join(contents).encode()).hexdigest()
breaker = veltar_core.TamoLoopBreaker(window_size=contents_count)
before = rss()
start = time.thread_time()
for c in contents:
    breaker.check("s", c)
seconds = time.thread_time() - start
native = (rss() - before) / nbytes
out = {{"bytes": nbytes, "texts": contents_count, "sha256": digest,
        "native_bytes_per_byte": native, "native_seconds_per_content": seconds / contents_count}}
if python_too:
    reference = baseline.PyLoopBreaker(window_size=1)
    before = rss()
    reference.check("s", contents[0])
    out["baseline_bytes_per_byte"] = (rss() - before) / len(contents[0].encode())
print(json.dumps(out))
"""


def loop_memory(suite, contents=10, terms=400_000):
    """The loop breaker's resident growth per UTF-8 byte of content held in a
    window of `contents` contents of `terms` distinct terms each."""
    code = _MEMORY_CODE.format(seed=suite.seed, contents=contents, terms=terms, python_too=True)
    started = time.perf_counter()
    m = json.loads(harness.run_isolated(code).strip().splitlines()[-1])
    suite.inputs[MEMORY] = {"texts": m["texts"], "bytes": m["bytes"], "sha256": m["sha256"]}
    print(f"  {'TamoLoopBreaker.check':<27} {MEMORY:<34} {m['native_bytes_per_byte']:.2f} bytes "
          f"per byte (Python {m.get('baseline_bytes_per_byte', 0):.1f})", flush=True)
    return {
        "kind": "measure", "op": "TamoLoopBreaker.check", "input": MEMORY,
        "figure": m["native_bytes_per_byte"], "unit": "bytes per byte",
        "what": "resident growth per UTF-8 byte of content held in the window",
        "baseline_figure": m.get("baseline_bytes_per_byte"),
        "baseline_name": "plain Python (bench/baseline.py), one content",
        "reference": "1.00 would hold the contents' own bytes once",
        "seconds": time.perf_counter() - started, "detail": m,
        "targets": [Target("figure", "<=", 4.0, "bytes per byte",
                           "resident growth per byte held")],
    }


# Growth on hostile shapes ------------------------------------------------------------

def _growth(fn, small, large, budget):
    """Fastest times of one pass over the eight 1 MB texts (per text) and of
    the 8 MB text, alternating, within about `budget` seconds (thread CPU
    time, at least 2 rounds)."""
    best_small = best_large = float("inf")
    spent, rounds = 0.0, 0
    while rounds < 2 or (spent < budget and rounds < 7):
        start = time.thread_time()
        for text in small:
            fn(text)
        middle = time.thread_time()
        fn(large)
        end = time.thread_time()
        best_small = min(best_small, (middle - start) / len(small))
        best_large = min(best_large, end - middle)
        spent += end - start
        rounds += 1
    return best_small, best_large


def shape_growth(suite, seed):
    """Every text operation on every digit shape at 1 MB (eight distinct
    texts) and 8 MB (the same eight joined)."""
    operations = {"TamoFirewall.check": veltar_core.TamoFirewall().check,
                  "TamoPiiScanner.scan": veltar_core.TamoPiiScanner().scan,
                  "TamoPiiScanner.redact": veltar_core.TamoPiiScanner().redact}
    rows = []
    for shape, make in SHAPES.items():
        small = [make(inputs.MB, f"{seed}:{k}") for k in range(8)]
        large = "".join(small)
        suite.record_input(f"{shape} (8 texts, joined for 8 MB)", small)
        for op, fn in operations.items():
            t_small, t_large = _growth(fn, small, large, 3.0 * suite.scale)
            rows.append({"input": shape.replace(" 1 MB", ""), "operation": op,
                         "us_1mb": t_small * 1e6, "us_8mb": t_large * 1e6,
                         "ratio": t_large / t_small,
                         "mb_per_s": 8 * inputs.MB / t_large / 1e6,
                         "judged": t_small >= GROWTH_FLOOR_S})
    return rows


def hostile_program(path, timeout):
    """Runs bench/hostile_regex, which prints one JSON object per input and
    operation and a final summary object; keeps the finished lines if it is
    stopped at the time budget."""
    if not path or not os.access(path, os.X_OK):
        return {"status": "not built", "path": path, "rows": []}
    command = [path]
    if shutil.which("stdbuf"):
        command = ["stdbuf", "-oL"] + command
    start = time.perf_counter()
    try:
        done = subprocess.run(command, capture_output=True, text=True, timeout=timeout)
        output, status = done.stdout, f"exit status {done.returncode}"
    except subprocess.TimeoutExpired as expired:
        output = expired.stdout or ""
        if isinstance(output, bytes):   # TimeoutExpired keeps bytes even in text mode
            output = output.decode(errors="replace")
        status = "stopped at the time budget"
    rows, summary = [], {}
    for line in output.splitlines():
        try:
            item = json.loads(line)
        except json.JSONDecodeError:
            continue
        if "summary" in item:
            summary = item["summary"]
        else:
            rows.append(item)
    return {"status": status, "path": path, "seconds": time.perf_counter() - start,
            "summary": summary, "rows": rows}


def growth_result(shape_rows, program):
    """One measurement over the growth of every operation on every shape: the
    slowest throughput at 8 MB and the worst ratio among the calls long
    enough to judge."""
    rows = [dict(r, source="python") for r in shape_rows] + \
           [dict(r, source="hostile_regex") for r in program.get("rows", [])]
    judged = [r for r in rows if r["judged"]]
    slowest = min(rows, key=lambda r: r["mb_per_s"]) if rows else None
    worst = max(judged, key=lambda r: r["ratio"]) if judged else None
    return {
        "kind": "growth", "op": "every text operation", "input": GROWTH,
        "slowest": slowest, "worst": worst, "rows": rows, "program": {
            k: v for k, v in program.items() if k != "rows"},
        "limit": GROWTH_LIMIT, "floor_s": GROWTH_FLOOR_S,
        "targets": [
            {"figure": "slowest_mb_per_s", "comparison": ">=", "threshold": GROWTH_MIN_MB_PER_S,
             "unit": "MB/s", "what": "slowest throughput at 8 MB"},
            {"figure": "worst_ratio", "comparison": "<=", "threshold": GROWTH_LIMIT,
             "unit": "x", "what": "time(8 MB) / time(1 MB), worst judged"},
        ],
        "slowest_mb_per_s": slowest["mb_per_s"] if slowest else None,
        "worst_ratio": worst["ratio"] if worst else None,
    }


def engine_rows(suite, data):
    """The row function of harness.ROW_MODULES for veltar_core's engines."""
    for label, value in data.items():
        suite.record_input(label, value)
    if veltar_core is None:
        return []
    out = []
    for rows in (firewall_rows, pii_rows, forensic_rows, loop_rows):
        try:
            out += list(rows(suite, data))
        except KeyboardInterrupt:
            raise
        except BaseException as error:
            suite.failures.append(harness.failure(rows.__name__, error))
    return out
