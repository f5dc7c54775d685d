"""The timing harness of the benchmark suite: contenders, interleaved rounds,
row summaries, and the loading of row modules.

Method, chosen for a noisy shared machine:
- the contenders of one row (the native call, the plain-Python baseline doing
  the same job, a bandwidth reference over the same bytes, and any extras)
  run in interleaved rounds, in rotating order, so that a burst of noise or a
  clock change hits all of them alike; every ratio is taken inside one row;
- every figure is the minimum over the rounds, since noise only ever adds
  time (the median is kept in the JSON);
- garbage collection is off while timing, and the first run of every
  contender is a warm-up that is not counted;
- the thread's CPU time is taken beside the wall clock: on a busy machine
  the wall-clock minimum grows while the CPU-time minimum does not, and
  their ratio (the "busy" column) shows how far a row was disturbed;
- small inputs are timed in batches of distinct inputs, so a per-call figure
  includes the Python call and the loop making it, as a caller pays it;
- a baseline too slow for the time budget runs on a prefix of the input
  (the row's notes say so), and speed-ups of large inputs compare time per
  byte.
The bandwidth reference is a memchr pass (`bytes.find` of an absent byte).

Row modules
-----------
The engine rows live in rows.py. Other packages add rows from modules of
their own in bench/, listed in ROW_MODULES as "module:function"; a module
that is not there is skipped, so a listed module may arrive later. The
function is called as function(suite, data), where `suite` is the Suite
below and `data` the dict of shared inputs (rows.build_inputs), or with
fewer arguments if it takes fewer (function(suite) or function()), and
returns an iterable whose items are either
- Row objects (made with suite.throughput_row, suite.per_call_row or Row
  itself), which the harness times like its own, or
- finished result dicts with at least "op" and "input", reported as they
  are: with "figure", "unit" and "what" as one measurement (a memory
  figure, say), otherwise their other keys are printed as given.
Either may carry targets: Row(targets=[...]) or a "targets" key, each target
a Target (below). A module may also add inputs to record with
suite.record_input(label, value), so that their SHA-256 lands in the results.
"""
import gc
import importlib
import importlib.util
import inspect
import os
import statistics
import subprocess
import sys
import time
from dataclasses import dataclass, field

import inputs

# Optional row modules, "module:function", imported from bench/ if present.
ROW_MODULES = ["rows:engine_rows", "stream_rows:rows", "dask_rows:rows", "firewall_rows:rows",
               "pii_script_rows:rows", "loop_rows:rows"]


# Timing helpers of the row modules that time fresh str objects themselves.
def fresh(text):
    """A new str object equal to `text`, without a cached UTF-8 form."""
    return text[:-1] + text[-1:] if text else "".join([])


def best_cpu(thunks, rounds, prepare):
    """Minimum thread CPU seconds of each thunk over interleaved rounds, in
    rotating order, after one warm-up call each; prepare(name) makes the
    argument of one timed call outside the timed span."""
    names = list(thunks)
    best = {name: float("inf") for name in names}
    for name in names:
        thunks[name](prepare(name))
    for r in range(rounds):
        for name in names[r % len(names):] + names[:r % len(names)]:
            argument = prepare(name)
            start = time.thread_time()
            thunks[name](argument)
            best[name] = min(best[name], time.thread_time() - start)
    return best


@dataclass
class Target:
    """A goal for one figure of a row: figure comparison threshold.

    `figure` names a key of the row's result dict ("native_mb_per_s",
    "speedup", ...), or one of the derived figures of figure_of()."""
    figure: str
    comparison: str   # ">=", "<=" or "<"
    threshold: float
    unit: str
    what: str


@dataclass
class Contender:
    """One timed thing: `thunk()` makes `calls` calls over `nbytes` input bytes."""
    thunk: object
    calls: int
    nbytes: int
    budget: float   # seconds of timed runs this contender may use
    min_rounds: int
    samples: list = field(default_factory=list)       # wall-clock ns per run
    cpu_samples: list = field(default_factory=list)   # thread CPU ns per run

    def per_call_ns(self, pick=min):
        return pick(self.samples) / self.calls

    def per_byte_ns(self, pick=min):
        return pick(self.samples) / self.nbytes


@dataclass
class Row:
    op: str
    input: str
    contenders: dict            # "native", "baseline", "bandwidth" and any extras
    compare: object = None      # (warm-up results) -> (agrees, detail)
    per_byte: bool = False      # compare native and baseline per byte, not per call
    notes: list = field(default_factory=list)
    targets: list = field(default_factory=list)
    baseline_name: str = "plain Python (bench/baseline.py)"


def race(contenders, max_rounds):
    """Times the contenders in interleaved rounds after one warm-up run each;
    returns the warm-up results. Each contender gets enough rounds to fill its
    budget, at least its minimum and at most max_rounds."""
    names = list(contenders)
    warm, rounds = {}, {}
    gc.collect()
    gc.disable()
    try:
        for name in names:
            c = contenders[name]
            start = time.perf_counter_ns()
            warm[name] = c.thunk()
            first = max(time.perf_counter_ns() - start, 1)
            rounds[name] = max(c.min_rounds, min(max_rounds, int(c.budget * 1e9 / first)))
        for r in range(max(rounds.values())):
            for name in names[r % len(names):] + names[:r % len(names)]:
                if r < rounds[name]:
                    c = contenders[name]
                    cpu = time.thread_time_ns()
                    start = time.perf_counter_ns()
                    c.thunk()
                    c.samples.append(time.perf_counter_ns() - start)
                    c.cpu_samples.append(time.thread_time_ns() - cpu)
    finally:
        gc.enable()
    return warm


def _prefix(raw, nbytes):
    return raw[:nbytes].decode("utf-8", errors="ignore")


class Suite:
    """Factories of contenders and rows, scaled by --quick."""

    def __init__(self, seed=1, quick=False):
        self.seed = seed
        self.quick = quick
        self.scale = 0.25 if quick else 1.0
        self.inputs = {}
        self.failures = []

    def record_input(self, label, value):
        """Records an input's size and SHA-256 for the results."""
        self.inputs[label] = describe_input(value)
        return value

    # Contenders ------------------------------------------------------------

    def single(self, fn, *call_args, nbytes, budget=0.5, min_rounds=7):
        return Contender(lambda: fn(*call_args), 1, nbytes, budget * self.scale, min_rounds)

    def batch(self, fn, items, nbytes, budget=0.5, min_rounds=7):
        """Calls fn once per item; an item is one argument or a tuple of two."""
        if items and isinstance(items[0], tuple):
            def thunk():
                for a, b in items:
                    fn(a, b)
        else:
            def thunk():
                for a in items:
                    fn(a)
        return Contender(thunk, len(items), nbytes, budget * self.scale, min_rounds)

    def memchr(self, raws, budget=0.15):
        """The bandwidth reference: one pass of memchr over each bytes object."""
        assert all(b"\0" not in raw for raw in raws)
        return self.batch(bytes.find, [(raw, b"\0") for raw in raws],
                          sum(len(raw) for raw in raws), budget)

    def baseline_prefix(self, fn, text, limit=0.7):
        """The longest prefix of `text`, halving from the whole, whose baseline
        run is expected to take at most `limit` seconds (at least 64 KB)."""
        raw = text.encode("utf-8")
        size = min(len(raw), 64 * inputs.KB)
        probe = _prefix(raw, size)
        start = time.perf_counter()
        fn(probe)
        per_byte = (time.perf_counter() - start) / max(len(probe.encode("utf-8")), 1)
        size = len(raw)
        while size > 64 * inputs.KB and per_byte * size > limit * self.scale:
            size //= 2
        return text if size == len(raw) else _prefix(raw, size)

    def batch_size(self, fn, items, seconds=0.05):
        """How many items of a baseline batch fill about `seconds`."""
        probe = items[:10]
        start = time.perf_counter()
        for item in probe:
            fn(*item) if isinstance(item, tuple) else fn(item)
        per_item = (time.perf_counter() - start) / len(probe)
        return max(10, min(len(items), int(seconds * self.scale / per_item)))

    # Rows ------------------------------------------------------------------

    def throughput_row(self, op, label, native_fn, baseline_fn, text, compare, extras=None,
                       targets=()):
        """One call over a large text: native, baseline (on a prefix if slow)
        and a memchr pass over the same bytes. compare(native, baseline)
        gets the two results and returns (agrees, detail)."""
        raw = text.encode("utf-8")
        sample = self.baseline_prefix(baseline_fn, text)
        sample_bytes = len(sample.encode("utf-8"))
        row = Row(op, label, {
            "native": self.single(native_fn, text, nbytes=len(raw)),
            "baseline": self.single(baseline_fn, sample, nbytes=sample_bytes,
                                    budget=1.0, min_rounds=2),
            "bandwidth": self.single(raw.find, b"\0", nbytes=len(raw), budget=0.15),
            **(extras or {}),
        }, per_byte=True, targets=list(targets))
        if sample_bytes < len(raw):
            row.notes.append(f"baseline timed on the first {sample_bytes // inputs.KB} KB")
        row.compare = lambda warm: compare(native_fn(sample) if sample is not text
                                           else warm["native"], warm["baseline"])
        return row

    def per_call_row(self, op, label, native_fn, baseline_fn, items, raws, compare, targets=()):
        """Many small calls, one per item: compare() takes no argument."""
        k = self.batch_size(baseline_fn, items)
        return Row(op, label, {
            "native": self.batch(native_fn, items, sum(len(r) for r in raws)),
            "baseline": self.batch(baseline_fn, items[:k], sum(len(r) for r in raws[:k]),
                                   budget=1.0, min_rounds=3),
            "bandwidth": self.memchr(raws),
        }, compare=lambda warm: compare(), targets=list(targets))


def describe_input(value):
    """Size and SHA-256 of an input, so that two result files can be checked
    for having measured the same bytes."""
    texts = inputs.texts_of(value)
    return {"texts": len(texts), "bytes": sum(len(t.encode("utf-8")) for t in texts),
            "sha256": inputs.sha256(value)}


def summarise(row):
    c = row.contenders
    native, base, ref = c["native"], c["baseline"], c["bandwidth"]
    out = {
        "kind": "timing", "op": row.op, "input": row.input, "baseline_name": row.baseline_name,
        "calls_per_run": native.calls, "bytes_per_call": native.nbytes / native.calls,
        "native_ns_per_call": native.per_call_ns(),
        "native_ns_per_call_median": native.per_call_ns(statistics.median),
        "native_mb_per_s": 1e3 / native.per_byte_ns(),
        "native_cpu_ns_per_call": min(native.cpu_samples) / native.calls,
        "wall_over_cpu": min(native.samples) / max(min(native.cpu_samples), 1),
        "baseline_ns_per_call": base.per_call_ns(),
        "baseline_bytes_per_call": base.nbytes / base.calls,
        "baseline_mb_per_s": 1e3 / base.per_byte_ns(),
        "baseline_cpu_ns_per_call": min(base.cpu_samples) / base.calls,
        "speedup": (base.per_byte_ns() / native.per_byte_ns() if row.per_byte
                    else base.per_call_ns() / native.per_call_ns()),
        "bandwidth_mb_per_s": 1e3 / ref.per_byte_ns(),
        "bandwidth_fraction": ref.per_byte_ns() / native.per_byte_ns(),
        "notes": list(row.notes),
        "targets": [t.__dict__ for t in row.targets],
        "contenders": {name: {
            "calls_per_run": x.calls, "bytes_per_run": x.nbytes, "rounds": len(x.samples),
            "ns_per_call": x.per_call_ns(), "ns_per_call_median": x.per_call_ns(statistics.median),
            "cpu_ns_per_call": min(x.cpu_samples) / x.calls,
        } for name, x in c.items()},
    }
    for name, extra in c.items():
        if name not in ("native", "baseline", "bandwidth"):
            out[f"{name}_ns_per_call"] = extra.per_call_ns()
    return out


def failure(what, error):
    print(f"  {what}: FAILED with {type(error).__name__}: {error}", flush=True)
    return {"what": what, "error": f"{type(error).__name__}: {error}"}


def load_row_functions(names=None):
    """[(name, function)] of the row modules that exist; a missing module is
    skipped, a module that fails to import for another reason is an error."""
    found = []
    for entry in names if names is not None else ROW_MODULES:
        module_name, _, function_name = entry.partition(":")
        if importlib.util.find_spec(module_name) is None:
            continue
        module = importlib.import_module(module_name)
        found.append((entry, getattr(module, function_name or "rows")))
    return found


def format_ns(ns):
    if ns >= 1e6:
        return f"{ns / 1e6:.2f} ms"
    if ns >= 1e3:
        return f"{ns / 1e3:.2f} µs"
    return f"{ns:.0f} ns"


def run_rows(suite, data, failures, row_functions):
    """Collects the rows of every row function, times them and returns the
    result dicts. A row function or row that raises (InternalFault derives
    from BaseException, hence the broad clauses) is reported in `failures`
    and the suite goes on with the others."""
    pending = []
    for name, function in row_functions:
        try:
            arguments = (suite, data)[:len(inspect.signature(function).parameters)]
            pending += list(function(*arguments) or [])
        except KeyboardInterrupt:
            raise
        except BaseException as error:
            failures.append(failure(name, error))
    failures += suite.failures
    results = []
    for item in pending:
        if isinstance(item, dict):
            item.setdefault("kind", "measure")
            item["targets"] = [t.__dict__ if isinstance(t, Target) else t
                               for t in item.get("targets", [])]
            results.append(item)
            continue
        row = item
        try:
            warm = race(row.contenders, max_rounds=200)
            summary = summarise(row)
            agrees, detail = row.compare(warm) if row.compare else (True, "")
        except KeyboardInterrupt:
            raise
        except BaseException as error:
            failures.append(failure(f"{row.op} on {row.input}", error))
            continue
        summary["agrees_with_baseline"] = agrees
        if detail:
            summary["notes"] = summary["notes"] + [detail[:300]]
        results.append(summary)
        print(f"  {row.op:<27} {row.input:<34} {format_ns(summary['native_ns_per_call']):>10}"
              f"  {summary['native_mb_per_s']:8.1f} MB/s  {summary['speedup']:8.1f}x"
              f"{'' if agrees else '  DIFFERS FROM BASELINE'}", flush=True)
    return results


def run_isolated(code, env_extra=None, timeout=600):
    """Runs Python `code` in a fresh interpreter that imports the same
    veltar_core as this one; returns its standard output."""
    import veltar_core
    env = dict(os.environ)
    module_dir = os.path.dirname(os.path.abspath(veltar_core.__file__))
    here = os.path.dirname(os.path.abspath(__file__))
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [module_dir, here, env.get("PYTHONPATH")]))
    env.update(env_extra or {})
    done = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True,
                          check=True, timeout=timeout)
    return done.stdout


def first_construction(cls, runs):
    """Milliseconds from the start of `cls()` to its end, in fresh processes
    (wall clock, and the thread's CPU time)."""
    code = ("import time, veltar_core\n"
            "cpu, start = time.thread_time_ns(), time.perf_counter_ns()\n"
            f"veltar_core.{cls}()\n"
            "print(time.perf_counter_ns() - start, time.thread_time_ns() - cpu)\n")
    times, cpu_times = [], []
    for _ in range(runs):
        wall, cpu = run_isolated(code).split()
        times.append(int(wall) / 1e6)
        cpu_times.append(int(cpu) / 1e6)
    return {"min_ms": min(times), "median_ms": statistics.median(times),
            "min_cpu_ms": min(cpu_times), "runs": runs}
