"""Benchmark rows for veltar_dask: `redact` over JSON Lines of short
records, at 200 MB and at 1 GB.

The records are shaped like an agent platform's transcripts: an id, a
session, a role and a text that is a real English sentence (the license
texts every Debian system ships), a server log line, a line of identities
full of PII or a jailbreak phrase (bench/inputs.py), 40 to 400 bytes each.

Three contenders over the same file:
- a plain single-process loop: read a line, parse it, redact its text with
  one `TamoPiiScanner`, write it back, count what the job's summary counts;
- the job on a local cluster of 1 worker process;
- the job on a local cluster of 2 worker processes.
A job is timed from its call (`veltar_dask.redact` with a running cluster's
client) until it returns, which is after `_summary.json` is written;
starting the cluster is timed on its own. Each contender runs `rounds`
times, interleaved, and the minimum counts, since noise on a shared machine
only ever adds time. For the jobs, the client process's share is measured
too: the input bytes it read, counted by an audit hook on every file it
opens (an open of the input counts as a read of all of it), against the
input's size; beside it, everything its read calls returned (`rchar` of
/proc/self/io: sockets and the nannies' polling of /proc included); and
its CPU time against the CPU time of the whole job, client and workers,
both for the job's own thread and for the whole process, in which the
local cluster's scheduler and nannies run too.

Targets on a 2-core machine: the client reads under 1% of the input and
uses under 5% of the job's CPU time; 1 worker at most 1.2x the loop's time,
and 2 workers at least 1.7x faster than the loop.

`run_rows()` returns the rows; run this file to print them (and, with
--json, write them).
"""
import argparse
import json
import os
import random
import shutil
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)

ONE_WORKER_LIMIT = 1.2      # 1 worker / loop, at most
TWO_WORKER_SPEED_UP = 1.7   # loop / 2 workers, at least
CLIENT_READ_LIMIT = 0.01    # client bytes read / input bytes, under
CLIENT_CPU_LIMIT = 0.05     # client CPU time / job CPU time, under
SIZES_MB = (200, 1000)

_ROLES = ["user", "agent", "tool", "system"]


def _texts(seed):
    """The pool of record texts, from bench/inputs.py."""
    if HERE not in sys.path:
        sys.path.insert(0, HERE)
    import inputs
    rng = random.Random(f"dask-records:{seed}")
    texts = [s for s in inputs.sentences() if len(s) <= 400]
    for name, text in inputs.logs(1 << 20, seed).items():
        lines = [line for line in text.split("\n")[1:-1] if 40 <= len(line) <= 400]
        texts += rng.sample(lines, min(len(lines), 3000 if name == "CSV identities" else 1500))
    texts += inputs.INJECTION_PHRASES
    rng.shuffle(texts)
    return texts


def make_input(path, size_mb, seed=1):
    """Writes JSON Lines of transcript records until the file holds about
    `size_mb` MB; returns its size in bytes."""
    rng = random.Random(f"dask-input:{seed}")
    pool = [json.dumps(text, ensure_ascii=False) for text in _texts(seed)]
    target = size_mb * 1_000_000
    written = 0
    index = 0
    with open(path, "w", encoding="utf-8") as f:
        while written < target:
            lines = []
            for _ in range(10000):
                lines.append(f'{{"id": {index}, "session": "s-{rng.randrange(100000)}", '
                             f'"role": "{_ROLES[index % 4]}", "text": {rng.choice(pool)}}}\n')
                index += 1
            chunk = "".join(lines)
            f.write(chunk)
            written += len(chunk.encode("utf-8"))
    return os.path.getsize(path)


def plain_loop(path, out_path):
    """What a user would write without the job: one process, line by line."""
    import veltar_core
    scanner = veltar_core.TamoPiiScanner()
    records = with_pii = 0
    categories = {}
    with open(path, encoding="utf-8") as source, open(out_path, "w", encoding="utf-8") as out:
        for line in source:
            record = json.loads(line)
            result = scanner.redact(record["text"])
            records += 1
            if result.count:
                with_pii += 1
                for category, count in result.details:
                    categories[category] = categories.get(category, 0) + count
            record["text"] = result.redacted_text
            out.write(json.dumps(record, ensure_ascii=False) + "\n")
    return records


def _job(client, path, out_dir):
    import veltar_dask
    shutil.rmtree(out_dir, ignore_errors=True)
    return veltar_dask.redact([path], out_dir, client=client)["records"]


class _InputOpens:
    """Counts, by an audit hook, this process's opens of one file."""

    def __init__(self):
        self.path = None
        self.count = 0
        sys.addaudithook(self._hook)

    def _hook(self, event, args):
        if event == "open" and self.path is not None and isinstance(args[0], (str, bytes)):
            try:
                if os.path.abspath(os.fsdecode(args[0])) == self.path:
                    self.count += 1
            except (TypeError, ValueError):
                pass


_OPENS = None


def _bytes_read():
    """Bytes returned so far by this process's read calls."""
    with open("/proc/self/io") as f:
        for line in f:
            if line.startswith("rchar:"):
                return int(line.split()[1])
    return 0


def _cpu(client=None):
    """CPU seconds used so far by this process and, given a client, by all
    of its cluster's workers."""
    used = time.process_time()
    if client is not None:
        used += sum(client.run(time.process_time).values())
    return used


def _importable():
    """Makes this tree's veltar_dask (and, when it is not importable yet, the
    veltar_core of build/) importable here and in the worker processes,
    which inherit PYTHONPATH."""
    wanted = [ROOT]
    try:
        import veltar_core  # noqa: F401
    except ImportError:
        wanted.append(os.path.join(ROOT, "build"))
    for entry in wanted:
        if entry not in sys.path:
            sys.path.insert(0, entry)
    path = os.environ.get("PYTHONPATH", "").split(os.pathsep)
    os.environ["PYTHONPATH"] = os.pathsep.join(
        [entry for entry in wanted if entry not in path] + [p for p in path if p])


def run_rows(size_mb=200, rounds=2, directory=None, log=None):
    """Runs the rows for one input size and returns them as a list of dicts:
    {"row", "seconds", "mb_per_s", "cpu_seconds", "startup_seconds"} for the
    loop and the two jobs, then the ratios with their targets."""
    _importable()
    from distributed import Client
    from veltar_dask.cluster import start_local_cluster

    log = log or (lambda text: None)
    scratch = tempfile.mkdtemp(prefix="veltar-dask-bench-", dir=directory)
    clusters = {}
    try:
        path = os.path.join(scratch, "transcripts.jsonl")
        started = time.monotonic()
        size = make_input(path, size_mb)
        log(f"input: {size / 1e6:.0f} MB of JSON Lines, written in "
            f"{time.monotonic() - started:.1f} s")
        for workers in (1, 2):
            started = time.monotonic()
            cluster = start_local_cluster(workers)
            client = Client(cluster)
            clusters[workers] = (cluster, client, time.monotonic() - started)
            log(f"local cluster of {workers} worker(s) started in "
                f"{clusters[workers][2]:.2f} s")
        global _OPENS
        _OPENS = _OPENS or _InputOpens()
        best, best_cpu, client_read, client_cpu = {}, {}, {}, {}
        client_input, client_thread = {}, {}
        contenders = {
            "loop": (None, lambda: plain_loop(path, os.path.join(scratch, "loop.jsonl"))),
            "1 worker": (clusters[1][1],
                         lambda: _job(clusters[1][1], path, os.path.join(scratch, "out-1"))),
            "2 workers": (clusters[2][1],
                          lambda: _job(clusters[2][1], path, os.path.join(scratch, "out-2"))),
        }
        records = None
        for round_ in range(rounds):
            names = list(contenders)
            names = names[round_ % 3:] + names[:round_ % 3]
            for name in names:
                client, run = contenders[name]
                cpu = _cpu(client)
                own_cpu, read = time.process_time(), _bytes_read()
                thread_cpu = time.thread_time()
                _OPENS.path, _OPENS.count = os.path.abspath(path), 0
                started = time.monotonic()
                count = run()
                seconds = time.monotonic() - started
                _OPENS.path = None
                thread_cpu = time.thread_time() - thread_cpu
                own_cpu, read = time.process_time() - own_cpu, _bytes_read() - read
                cpu = _cpu(client) - cpu
                if records is None:
                    records = count
                assert count == records, (name, count, records)
                best[name] = min(best.get(name, seconds), seconds)
                best_cpu[name] = min(best_cpu.get(name, cpu), cpu)
                if client is not None:
                    client_read[name] = max(client_read.get(name, 0), read)
                    client_input[name] = max(client_input.get(name, 0), _OPENS.count * size)
                    client_cpu[name] = max(client_cpu.get(name, 0), own_cpu / cpu)
                    client_thread[name] = max(client_thread.get(name, 0), thread_cpu / cpu)
                log(f"round {round_ + 1}: {name}: {seconds:.2f} s, CPU {cpu:.2f} s"
                    + (f"; client: {_OPENS.count} opens of the input, read calls returned "
                       f"{read / 1e6:.2f} MB, CPU {own_cpu:.2f} s (job thread {thread_cpu:.2f} s)"
                       if client is not None else ""))
    finally:
        for cluster, client, _ in clusters.values():
            client.close()
            cluster.close()
        shutil.rmtree(scratch, ignore_errors=True)

    label = f"redact, JSON Lines {size / 1e6:.0f} MB"
    rows = []
    for name, startup in (("loop", None), ("1 worker", clusters[1][2]),
                          ("2 workers", clusters[2][2])):
        rows.append({"row": f"{label}: {name}", "seconds": best[name],
                     "mb_per_s": size / 1e6 / best[name], "cpu_seconds": best_cpu[name],
                     "records": records, "startup_seconds": startup})

    def ratio(what, value, comparison=None, goal=None):
        row = {"row": f"{label}: {what}", "ratio": value}
        if comparison is not None:
            row["goal"] = f"{comparison} {goal}x"
            row["pass"] = value <= goal if comparison == "<=" else value >= goal
        rows.append(row)

    ratio("1 worker / loop (time)", best["1 worker"] / best["loop"], "<=", ONE_WORKER_LIMIT)
    ratio("loop / 2 workers (speed-up)", best["loop"] / best["2 workers"], ">=",
          TWO_WORKER_SPEED_UP)
    ratio("1 worker / 2 workers (speed-up)", best["1 worker"] / best["2 workers"])
    # On a loaded machine the wall clock measures the load; the CPU time a
    # job spends in all its processes against the loop's is its overhead.
    ratio("1 worker / loop (CPU time, client and worker)", best_cpu["1 worker"] / best_cpu["loop"])
    ratio("2 workers / loop (CPU time, client and workers)",
          best_cpu["2 workers"] / best_cpu["loop"])
    for name in ("1 worker", "2 workers"):
        ratio(f"{name}: client input bytes read / input bytes", client_input[name] / size, "<=",
              CLIENT_READ_LIMIT)
        ratio(f"{name}: client read calls, all files and sockets / input bytes",
              client_read[name] / size)
        ratio(f"{name}: client CPU time (job thread) / job CPU time", client_thread[name])
        ratio(f"{name}: client CPU time (process, with scheduler and nannies) / job CPU time",
              client_cpu[name], "<=", CLIENT_CPU_LIMIT)
    return rows


def format_rows(rows):
    lines = ["| row | time | MB/s | CPU time | cluster start-up | ratio | goal | |",
             "|---|---:|---:|---:|---:|---:|---:|---|"]
    for row in rows:
        if "seconds" in row:
            startup = "" if row["startup_seconds"] is None else f"{row['startup_seconds']:.2f} s"
            lines.append(f"| {row['row']} | {row['seconds']:.2f} s | {row['mb_per_s']:.1f} | "
                         f"{row['cpu_seconds']:.2f} s | {startup} | | | |")
        else:
            verdict = "" if "pass" not in row else ("PASS" if row["pass"] else "MISS")
            lines.append(f"| {row['row']} | | | | | {row['ratio']:.3g}x | "
                         f"{row.get('goal', '')} | {verdict} |")
    return "\n".join(lines)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--mb", type=int, nargs="+", default=list(SIZES_MB),
                        help="input sizes in MB (default: 200 1000)")
    parser.add_argument("--rounds", type=int, default=2)
    parser.add_argument("--dir", help="where to write the input (default: the temp directory)")
    parser.add_argument("--json", help="also write the rows to this file")
    options = parser.parse_args()
    load = os.getloadavg()[0]
    rows = []
    for size_mb in options.mb:
        rows += run_rows(size_mb, options.rounds, options.dir,
                         log=lambda text: print(text, file=sys.stderr, flush=True))
    print(format_rows(rows))
    print(f"\nload average: {load:.1f} at the start, {os.getloadavg()[0]:.1f} at the end "
          f"({os.cpu_count()} cores)")
    if options.json:
        with open(options.json, "w") as f:
            json.dump(rows, f, indent=2)


if __name__ == "__main__":
    main()


def rows():
    """The rows as finished results for the suite's report (bench/run.py)."""
    out = []
    for size_mb in SIZES_MB:
        for row in run_rows(size_mb, log=lambda text: print(text, file=sys.stderr, flush=True)):
            item = {key: value for key, value in row.items()
                    if key not in ("row", "goal", "pass")}
            source, _, what = row["row"].partition(": ")
            source = source.removeprefix("redact, ")
            if "seconds" in row:
                item.update(op=f"veltar_dask.redact ({what})", input=source,
                            figure=row["seconds"], unit="s", what="call to _summary.json written")
            else:
                item.update(op="veltar_dask.redact", input=source, figure=row["ratio"], unit="x",
                            what=what)
            if "goal" in row:
                comparison, threshold = row["goal"].rstrip("x").split()
                item["targets"] = [{"figure": "ratio", "comparison": comparison,
                                    "threshold": float(threshold), "unit": "x", "what": what}]
            out.append(item)
    return out
